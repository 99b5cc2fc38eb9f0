/*
 * Checks that an imported Symbol keeps its library loaded. A Symbol holds a share of the handle,
 * so close() on the SharedLibrary unloads at once only when no Symbol is left; otherwise the
 * unload waits for the last one. The tests import a function and a variable of their own through a
 * mock loader, then drop library and symbols in a chosen order and watch for the unload.
 */
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/MockLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage::sharedlib {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;

int twice(int x) { return 2 * x; }

class SymbolShareTest : public ::testing::Test {
protected:
    // The look-ups may happen any number of times, none included, so one set-up serves tests that
    // import both symbols or just one.
    SharedLibrary loaded() {
        EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
        EXPECT_CALL(*loader, find(fakeHandle(), "twice", _)).WillRepeatedly(Return(reinterpret_cast<void*>(&twice)));
        EXPECT_CALL(*loader, find(fakeHandle(), "value", _)).WillRepeatedly(Return(&value));
        ErrorCode error;
        return SharedLibrary::load(Path(u"/opt/app/libplugin.so"), error, loader);
    }

    int value = 7;
    std::shared_ptr<StrictMock<MockLoader>> loader = std::make_shared<StrictMock<MockLoader>>();
};

// The strict mock fails any unload that comes before the last Symbol goes.
TEST_F(SymbolShareTest, TheLibraryIsUnloadedWhenItsLastSymbolGoes) {
    SharedLibrary library = loaded();
    Symbol<int(int)> function = library.importSymbol<int(int)>("twice");
    Symbol<int> data = library.importSymbol<int>("value");
    library.close();
    EXPECT_EQ(function(21), 42);
    EXPECT_EQ(*data, 7);
    EXPECT_EQ(data.get(), &value);

    // The copy takes a share of its own, so emptying function and data leaves one holder and the
    // library stays loaded.
    Symbol<int(int)> copy = function;
    function = Symbol<int(int)>();
    data = Symbol<int>();
    EXPECT_EQ(copy(2), 4);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    copy = Symbol<int(int)>();
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
}

TEST_F(SymbolShareTest, ADetachedLibraryStaysDetachedWhenItsLastSymbolGoes) {
    SharedLibrary library = loaded();
    Symbol<int(int)> function = library.importSymbol<int(int)>("twice");
    // Detaching counts for the shared handle, not just for this object: the Symbol that goes last
    // must not unload either.
    library.detach();
    library.close();
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    function = Symbol<int(int)>();
}

TEST_F(SymbolShareTest, AFailedErrorRecordImportIsEmptyAndKeepsNothing) {
    SharedLibrary library = loaded();
    EXPECT_CALL(*loader, find(fakeHandle(), "gone", _))
        .WillOnce(fail(127, "The specified procedure could not be found."));
    ErrorCode error;
    const Symbol<int(int)> gone = library.importSymbol<int(int)>("gone", error);
    EXPECT_FALSE(gone);
    EXPECT_EQ(gone.get(), nullptr);
    EXPECT_EQ(error.toString(), "127: The specified procedure could not be found.");
    // The empty Symbol is still in scope, so an unload made by this close() shows that the failed
    // import took no share.
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    library.close();
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
}

// The loader is never involved here: code 6 and its message come from the library object itself.
TEST_F(SymbolShareTest, ImportFromAnEmptyObjectFailsAsFindSymbolDoesInBothForms) {
    const SharedLibrary library;
    ErrorCode error;
    EXPECT_FALSE(library.importSymbol<int>("anything", error));
    EXPECT_EQ(error.value(), 6);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("holds no library"));
    try {
        library.importSymbol<int(int)>("anything");
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), 6);
        const auto& decorated = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(decorated), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(decorated), "anything");
    }
}

} // namespace
} // namespace storage::sharedlib

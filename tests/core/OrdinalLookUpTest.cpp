#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/LoaderTexts.h"
#include "../support/MockLoader.h"
#include "NoRttiLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <type_traits>

namespace storage::sharedlib {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::StrictMock;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;

// A number is never a name and a name never a number: neither converts to the other.
static_assert(!std::is_convertible_v<int, Ordinal> && !std::is_convertible_v<Ordinal, std::string>);
static_assert(!std::is_invocable_v<void* (SharedLibrary::*)(Ordinal) const, const SharedLibrary&, int>);

// The symbol name the throwing form attached, or null.
const std::string* symbolOf(const SharedLibraryException& e) {
    return boost::get_error_info<errinfo::SymbolName>(dynamic_cast<const boost::exception&>(e));
}

struct CallersLoaderCase {
    const char* name;
    bool loads;
    std::uint32_t ordinal;
    int code;
    const char* says;
    friend void PrintTo(const CallersLoaderCase& c, std::ostream* out) { *out << c.name; }
};

class OrdinalThroughACallersLoader : public ::testing::TestWithParam<CallersLoaderCase> {};

// The contract has names only: a caller's loader is never asked (the strict mock fails any find),
// and whatever it was given would be a name, which its author may hand to GetProcAddress.
TEST_P(OrdinalThroughACallersLoader, FailsWithoutAskingTheLoaderInBothForms) {
    const CallersLoaderCase& c = GetParam();
    const auto loader = std::make_shared<StrictMock<MockLoader>>();
    if (c.loads) {
        EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
        EXPECT_CALL(*loader, unload(fakeHandle(), _));
    } else {
        EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(126, "not found"));
    }
    ErrorCode loadError;
    const SharedLibrary library = SharedLibrary::load(Path(u"/opt/app/libplugin.so"), loadError, loader);
    const std::string text = Ordinal(c.ordinal).text();

    ErrorCode error;
    EXPECT_EQ(library.findSymbol(Ordinal(c.ordinal), error), nullptr);
    EXPECT_EQ(error.value(), c.code);
    EXPECT_THAT(error.message(), StartsWith(text + ": "));
    EXPECT_THAT(error.message(), HasSubstr(c.says));
    ErrorCode importError;
    EXPECT_FALSE(library.importSymbol<int(int)>(Ordinal(c.ordinal), importError));
    EXPECT_EQ(importError.toString(), error.toString());
    try {
        library.findFunction<int(int)>(Ordinal(c.ordinal));
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().toString(), error.toString());
        ASSERT_NE(symbolOf(e), nullptr);
        EXPECT_EQ(*symbolOf(e), text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrdinalThroughACallersLoader,
    ::testing::Values(CallersLoaderCase{"Loaded", true, 3, testkit::notSupported, "only the library's own loaders"},
                      CallersLoaderCase{"FailedLoad", false, 3, testkit::invalidHandle, "load failed"},
                      CallersLoaderCase{"Zero", true, 0, testkit::procedureNotFound, "from 1 to 65535"},
                      CallersLoaderCase{"AboveSixteenBits", true, 0x10000, testkit::procedureNotFound,
                                        "from 1 to 65535"}),
    [](const ::testing::TestParamInfo<CallersLoaderCase>& param) { return std::string(param.param.name); });

TEST(OrdinalLookUp, ThroughALoaderBuiltWithoutRttiFailsWithoutAskingItsType) {
#ifdef KX_VPTR_CHECKED
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check fails every call into a class built without RTTI";
#endif
    ErrorCode loadError;
    const SharedLibrary library =
        SharedLibrary::load(Path(u"/opt/app/libplugin.so"), loadError, testkit::makeNoRttiLoader(true));
    ErrorCode error;
    EXPECT_EQ(library.findSymbol(Ordinal(1), error), nullptr);
    EXPECT_EQ(error.value(), testkit::notSupported);
}

TEST(OrdinalLookUp, OnAnEmptyObjectFailsAsByNameWithTheOrdinalAsTheSymbol) {
    const SharedLibrary library;
    ErrorCode error;
    EXPECT_EQ(library.findSymbol(Ordinal(7), error), nullptr);
    EXPECT_EQ(error.value(), testkit::invalidHandle);
    try {
        library.importSymbol<int>(Ordinal(7));
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), testkit::invalidHandle);
        ASSERT_NE(symbolOf(e), nullptr);
        EXPECT_EQ(*symbolOf(e), "#7");
    }
}

TEST(OrdinalLookUp, TextIsTheNumberAfterAHash) {
    EXPECT_EQ(Ordinal(1).text(), "#1");
    EXPECT_EQ(Ordinal(65535).text(), "#65535");
    EXPECT_EQ(Ordinal(4294967295U).text(), "#4294967295");
    EXPECT_FALSE(Ordinal(0).inRange());
    EXPECT_TRUE(Ordinal(1).inRange());
    EXPECT_TRUE(Ordinal(0xFFFF).inRange());
    EXPECT_FALSE(Ordinal(0x10000).inRange());
}

} // namespace
} // namespace storage::sharedlib

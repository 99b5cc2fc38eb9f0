#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/LoaderTexts.h"
#include "../support/MockLoader.h"
#include "NoRttiLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace storage::sharedlib {
namespace {

using detail::Handle;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;
using testkit::notSupported;

class HandleTest : public ::testing::Test {
protected:
    std::shared_ptr<StrictMock<MockLoader>> loader = std::make_shared<StrictMock<MockLoader>>();
    Path path{u"/opt/app/libplugin.so"};
};

TEST_F(HandleTest, LoaderGetsTheHandlesOwnCopyOfThePath) {
    const Path* seen = nullptr;
    EXPECT_CALL(*loader, load(_, _)).WillOnce([&](const Path& p, ErrorCode&) {
        seen = &p;
        EXPECT_EQ(p.text(), path.text());
        return fakeHandle();
    });
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    ErrorCode error;
    auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_NE(seen, &path);
}

TEST_F(HandleTest, AttachedHandleUnloadsOnceOnDestruction) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    auto handle = std::make_shared<Handle>(path, error, loader);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    handle.reset();
}

TEST_F(HandleTest, FailedLoadIsNotAttachedAndNeverUnloads) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(126, "not found"));
    auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_EQ(error.value(), 126);
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    handle.reset();
}

TEST_F(HandleTest, LookUpThroughFailedLoadHandsTheLoaderANullHandle) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(126, "not found"));
    const Handle handle(path, error, loader);
    ErrorCode lookUpError;
    EXPECT_CALL(*loader, find(nullptr, "entry", _)).WillOnce(fail(6, "The handle is invalid."));
    EXPECT_EQ(handle.findSymbol("entry", lookUpError), nullptr);
    EXPECT_EQ(lookUpError.value(), 6);
}

TEST_F(HandleTest, DetachedHandleIsNeverUnloadedAndStillLooksUp) {
    ErrorCode error;
    int symbol = 0;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, find(fakeHandle(), "value", _)).WillOnce(Return(&symbol));
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    auto handle = std::make_shared<Handle>(path, error, loader);
    handle->detach();
    EXPECT_EQ(handle->findSymbol("value", error), &symbol);
    handle.reset();
}

TEST_F(HandleTest, SuccessfulLoadLeavesAnEarlierErrorUntouched) {
    ErrorCode error(87, "from an earlier call");
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_EQ(error.value(), 87);
    EXPECT_EQ(error.message(), "from an earlier call");
}

TEST_F(HandleTest, FailedUnloadReachesNoCaller) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).WillOnce([](void*, ErrorCode& e) { e = ErrorCode(126, "gone"); });
    auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_NO_THROW(handle.reset());
    EXPECT_FALSE(error);
}

TEST_F(HandleTest, UnloadThatThrowsDoesNotEscapeTheDestructor) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).WillOnce([](void*, ErrorCode&) { throw std::runtime_error("sink"); });
    auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_NO_THROW(handle.reset());
}

// Records the order of unload and loader destruction.
class DyingLoader : public MockLoader {
public:
    MOCK_METHOD(void, destroyed, ());
    ~DyingLoader() override { destroyed(); }
};

TEST_F(HandleTest, UnloadsBeforeReleasingTheLastShareOfItsLoader) {
    auto dying = std::make_shared<StrictMock<DyingLoader>>();
    ::testing::InSequence order;
    EXPECT_CALL(*dying, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*dying, unload(fakeHandle(), _));
    EXPECT_CALL(*dying, destroyed());
    ErrorCode error;
    auto handle = std::make_shared<Handle>(path, error, std::move(dying));
    handle.reset();
}

TEST_F(HandleTest, ExceptionFromTheLoaderLeavesNothingHeld) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce([](const Path&, ErrorCode&) -> void* { throw std::bad_alloc(); });
    EXPECT_THROW(std::make_shared<Handle>(path, error, loader), std::bad_alloc);
    EXPECT_EQ(loader.use_count(), 1);
    EXPECT_FALSE(error);
}

// The handle is the loader's to read: a caller's loader may hand out anything, so the system
// must not be asked which file it maps.
TEST_F(HandleTest, LocationThroughALoaderThatCannotSayFailsWithNotSupportedInBothForms) {
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    ErrorCode error;
    const auto handle = std::make_shared<Handle>(path, error, loader);
    EXPECT_TRUE(handle->location(error).text().empty());
    EXPECT_EQ(error.value(), notSupported);
    try {
        handle->location();
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), notSupported);
    }
}

// A host built without RTTI: asking its loader for its type would crash (dynamic_cast reads the
// type information such a class does not have).
TEST_F(HandleTest, LocationThroughALoaderBuiltWithoutRttiAnswersWithoutAskingItsType) {
#ifdef KX_VPTR_CHECKED
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check fails every call into a class built without RTTI";
#endif
    struct Case {
        bool loads;
        int expected;
    };
    for (const Case c : {Case{true, notSupported}, Case{false, testkit::invalidHandle}}) {
        ErrorCode loadError;
        const auto handle = std::make_shared<Handle>(path, loadError, testkit::makeNoRttiLoader(c.loads));
        ErrorCode error;
        EXPECT_TRUE(handle->location(error).text().empty());
        EXPECT_EQ(error.value(), c.expected) << (c.loads ? "loaded" : "failed load");
        try {
            handle->location();
            ADD_FAILURE() << "expected a throw";
        } catch (const SharedLibraryException& e) {
            EXPECT_EQ(e.getErrorCode().value(), c.expected);
        }
    }
}

// The header promises 6 after a failed load, whichever loader made it.
TEST_F(HandleTest, LocationAfterAFailedLoadThroughACallersLoaderIsInvalidHandle) {
    EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(126, "not found"));
    ErrorCode loadError;
    const auto handle = std::make_shared<Handle>(path, loadError, loader);
    ErrorCode error;
    EXPECT_TRUE(handle->location(error).text().empty());
    EXPECT_EQ(error.value(), testkit::invalidHandle);
}

TEST_F(HandleTest, EmptyLoaderIsRejectedWithoutACall) {
    ErrorCode error;
    EXPECT_THROW(std::make_shared<Handle>(path, error, nullptr), std::invalid_argument);
    EXPECT_FALSE(error);
}

struct LookUpCase {
    const char* name;
    bool found;
    int code;
    friend void PrintTo(const LookUpCase& c, std::ostream* out) { *out << c.name; }
};

class ThrowingLookUp : public HandleTest, public ::testing::WithParamInterface<LookUpCase> {};

TEST_P(ThrowingLookUp, ThrowsExactlyWhenTheLoaderReportsAFailure) {
    const LookUpCase& c = GetParam();
    static int symbol = 0;
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(_, _));
    const Handle handle(path, error, loader);
    EXPECT_CALL(*loader, find(fakeHandle(), std::string(c.name), _))
        .WillOnce([&](void*, const std::string&, ErrorCode& e) -> void* {
            if (c.code != 0) {
                e = ErrorCode(c.code, "lookup failed");
            }
            return c.found ? &symbol : nullptr;
        });
    if (c.code == 0) {
        EXPECT_EQ(handle.findSymbol(c.name), c.found ? &symbol : nullptr);
        return;
    }
    try {
        handle.findSymbol(c.name);
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), c.code);
        const auto* thrown = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(thrown, nullptr);
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(*thrown), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(*thrown), path.text());
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(*thrown), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(*thrown), c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(LoaderOutcomes, ThrowingLookUp,
                         ::testing::Values(LookUpCase{"present", true, 0},
                                           // A symbol may be null; only the record says whether it failed.
                                           LookUpCase{"null_but_present", false, 0}, LookUpCase{"missing", false, 127},
                                           LookUpCase{"negative_code_with_address", true, -1}),
                         [](const ::testing::TestParamInfo<LookUpCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace storage::sharedlib

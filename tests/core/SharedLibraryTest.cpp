/*
 * Checks who owns a loaded native library and when it is unloaded, with a mock loader in place of
 * the system's. The tests load, close, detach, move and query SharedLibrary objects while the mock
 * watches load, find and unload. The loader is shared, so its use count shows whether anything
 * else still holds it. Libraries are locals of a test body and die before the fixture's members,
 * so an unload made by a destructor still reaches the mock.
 */
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/MockLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

namespace storage::sharedlib {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;

static_assert(!std::is_copy_constructible_v<SharedLibrary> && !std::is_copy_assignable_v<SharedLibrary>);
static_assert(std::is_nothrow_move_constructible_v<SharedLibrary> && std::is_nothrow_move_assignable_v<SharedLibrary>);
// The test for emptiness has to be explicit: through an implicit bool a library would also convert
// to int.
static_assert(!std::is_convertible_v<SharedLibrary, int>);

class SharedLibraryTest : public ::testing::Test {
protected:
    // Queues one load that yields native and uses it up at once. The expectation retires when
    // used, so later calls can queue other handles.
    SharedLibrary loaded(void* native = fakeHandle()) {
        EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(native)).RetiresOnSaturation();
        ErrorCode error;
        return SharedLibrary::load(path, error, loader);
    }

    // Strict: a call without an expectation fails the test, so a test that expects no unload need
    // not say so.
    std::shared_ptr<StrictMock<MockLoader>> loader = std::make_shared<StrictMock<MockLoader>>();
    Path path{u"/opt/app/libplugin.so"};
};

TEST_F(SharedLibraryTest, EmptyObjectTestsFalseAndItsOperationsDoNothing) {
    SharedLibrary library;
    EXPECT_FALSE(library);
    library.close();
    library.detach();
    EXPECT_FALSE(library);
}

// A failed load does not give an empty object: it tests true, so a caller must look at error to
// learn of the failure. Closing it must not reach the loader's unload.
TEST_F(SharedLibraryTest, FailedLoadHoldsAHandleAndReportsOnlyThroughError) {
    ErrorCode error;
    EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(126, "The specified module could not be found."));
    SharedLibrary library = SharedLibrary::load(path, error, loader);
    EXPECT_TRUE(library);
    EXPECT_EQ(error.value(), 126);
    EXPECT_EQ(error.message(), "The specified module could not be found.");
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    library.close();
}

// A successful load does not clear error. A record that held 5 before still holds 5 afterwards, so
// it shows success only if it was empty at the start.
TEST_F(SharedLibraryTest, SuccessfulLoadLeavesAnEarlierErrorUntouched) {
    ErrorCode error(5, "earlier");
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    const SharedLibrary library = SharedLibrary::load(path, error, loader);
    EXPECT_EQ(error.value(), 5);
    EXPECT_EQ(error.message(), "earlier");
}

TEST_F(SharedLibraryTest, CloseUnloadsOnceAndASecondCloseDoesNothing) {
    SharedLibrary library = loaded();
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    library.close();
    EXPECT_FALSE(library);
    library.close();
    EXPECT_FALSE(library);
}

TEST_F(SharedLibraryTest, DetachedLibraryStaysLoadedAfterCloseAndDestruction) {
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    {
        SharedLibrary library = loaded();
        // Detaching gives up the unload but not the handle: the object tests true until close()
        // empties it.
        library.detach();
        EXPECT_TRUE(library);
        library.close();
        EXPECT_FALSE(library);
    }
    {
        SharedLibrary library = loaded();
        library.detach();
    }
}

TEST_F(SharedLibraryTest, MovedFromObjectIsEmptyAndInert) {
    SharedLibrary source = loaded();
    SharedLibrary target(std::move(source));
    EXPECT_FALSE(source); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_TRUE(target);
    source.close();
    source.detach();
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    // Set only after the source was closed and detached, so an unload made by either call would
    // have met the strict mock unexpected.
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
    target.close();
}

// Clearing the mock right after the assignment pins the unload of handle 1 to it; one put off to
// the end of the scope would come too late. Handle 2 then goes with the target's destructor.
TEST_F(SharedLibraryTest, MoveAssignmentUnloadsWhatTheTargetHeldDuringTheAssignment) {
    SharedLibrary target = loaded(fakeHandle(1));
    SharedLibrary source = loaded(fakeHandle(2));
    EXPECT_CALL(*loader, unload(fakeHandle(1), _)).Times(1);
    target = std::move(source);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_FALSE(source); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(target);
    EXPECT_CALL(*loader, unload(fakeHandle(2), _)).Times(1);
}

// With one object on both sides, releasing the target first would unload the very handle being
// moved in. No unload may come before the clear, and one must come from the destructor.
TEST_F(SharedLibraryTest, SelfMoveAssignmentKeepsTheHandle) {
    SharedLibrary library = loaded();
    SharedLibrary& alias = library;
    EXPECT_CALL(*loader, unload(_, _)).Times(0);
    library = std::move(alias);
    EXPECT_TRUE(library);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).Times(1);
}

int twice(int x) { return 2 * x; }

TEST_F(SharedLibraryTest, TypedLookUpReturnsACallableFunction) {
    SharedLibrary library = loaded();
    // Both look-up forms ask the loader, so the answer repeats. The address of a real function
    // makes the typed result callable: 21 gives 42 and 4 gives 8.
    EXPECT_CALL(*loader, find(fakeHandle(), "twice", _)).WillRepeatedly(Return(reinterpret_cast<void*>(&twice)));
    EXPECT_CALL(*loader, unload(_, _));
    ErrorCode error;
    auto* recordForm = library.findFunction<int(int)>("twice", error);
    ASSERT_NE(recordForm, nullptr);
    EXPECT_EQ(recordForm(21), 42);
    EXPECT_EQ(library.findFunction<int(int)>("twice")(4), 8);
    EXPECT_FALSE(error);
}

TEST_F(SharedLibraryTest, LookUpOnAnEmptyObjectFailsClearlyInBothForms) {
    const SharedLibrary library;
    ErrorCode error;
    EXPECT_EQ(library.findSymbol("anything", error), nullptr);
    EXPECT_EQ(error.value(), 6);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("holds no library"));
    try {
        library.findSymbol("anything");
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), 6);
        // The cast throws std::bad_cast if the exception has no boost::exception part. A missing
        // detail comes back as null, so the assertion must precede the dereference.
        const auto& decorated = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(decorated), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(decorated), "anything");
    }
}

TEST_F(SharedLibraryTest, LookUpForwardsTheLoadersOutcome) {
    SharedLibrary library = loaded();
    EXPECT_CALL(*loader, find(fakeHandle(), "gone", _))
        .WillOnce(fail(127, "The specified procedure could not be found."));
    EXPECT_CALL(*loader, unload(_, _));
    ErrorCode error;
    EXPECT_EQ(library.findSymbol("gone", error), nullptr);
    EXPECT_EQ(error.toString(), "127: The specified procedure could not be found.");
}

// A null loader is not reported as a load failure: even the form with an error record throws, and
// leaves the record empty.
TEST_F(SharedLibraryTest, EmptyLoaderIsRejected) {
    ErrorCode error;
    EXPECT_THROW(SharedLibrary::load(path, error, nullptr), std::invalid_argument);
    EXPECT_THROW(SharedLibrary::load(path, std::shared_ptr<DynamicLoader>()), std::invalid_argument);
    EXPECT_FALSE(error);
}

TEST_F(SharedLibraryTest, ExceptionWhileLoadingReleasesTheLoaderShare) {
    ErrorCode error;
    // The return type must be spelled out: a body that only throws would deduce void, which does
    // not convert to void*.
    EXPECT_CALL(*loader, load(_, _)).WillOnce([](const Path&, ErrorCode&) -> void* { throw std::bad_alloc(); });
    EXPECT_THROW(SharedLibrary::load(path, error, loader), std::bad_alloc);
    EXPECT_EQ(loader.use_count(), 1);
    EXPECT_FALSE(error);
}

// Reports its own destruction, so a test can tell when the last user let go.
class CountedLoader : public MockLoader {
public:
    explicit CountedLoader(bool& alive) : m_alive(alive) { m_alive = true; }
    ~CountedLoader() override { m_alive = false; }

private:
    // Refers to the test's flag, which must outlive the loader because the destructor writes to
    // it.
    bool& m_alive;
};

TEST_F(SharedLibraryTest, LoaderLivesUntilTheLastLibraryMadeWithItIsGone) {
    bool alive = false;
    auto counted = std::make_shared<::testing::NiceMock<CountedLoader>>(alive);
    ON_CALL(*counted, load(_, _)).WillByDefault(Return(fakeHandle()));
    ErrorCode error;
    SharedLibrary first = SharedLibrary::load(path, error, counted);
    SharedLibrary second = SharedLibrary::load(path, error, counted);
    EXPECT_CALL(*counted, load(_, _)).Times(0);
    EXPECT_CALL(*counted, unload(fakeHandle(), _)).Times(2);
    // From here the two libraries alone keep the loader alive. The second close drops the last
    // share, so the mock is destroyed, and its two unloads verified, inside that call.
    counted.reset();
    first.close();
    EXPECT_TRUE(alive);
    second.close();
    EXPECT_FALSE(alive);
}

TEST_F(SharedLibraryTest, ThrowingLoadReturnsTheLibraryWhenTheLoaderSucceeds) {
    EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    const SharedLibrary library = SharedLibrary::load(path, loader);
    EXPECT_TRUE(library);
}

TEST_F(SharedLibraryTest, FailedThrowingLoadDropsItsHandleBeforeTheHandlerRuns) {
    EXPECT_CALL(*loader, load(_, _)).WillOnce(fail(193, "%1 is not a valid Win32 application."));
    try {
        SharedLibrary::load(path, loader);
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        // Only this test's share remains: the handle of the failed load is gone.
        EXPECT_EQ(loader.use_count(), 1);
        EXPECT_EQ(e.getErrorCode().value(), 193);
        // The qualified call reads the base class's text, past any override of what(). The
        // system's %1 stays unfilled.
        EXPECT_STREQ(e.std::runtime_error::what(), "193: %1 is not a valid Win32 application.");
        const auto& decorated = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(decorated), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(decorated), path.text());
        EXPECT_EQ(boost::get_error_info<errinfo::SymbolName>(decorated), nullptr);
    }
}

} // namespace
} // namespace storage::sharedlib

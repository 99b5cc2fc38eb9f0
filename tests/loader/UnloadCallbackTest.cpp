#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>
#include <storage/sharedlib/Symbol.h>

#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace storage::sharedlib {
namespace {

using ::testing::HasSubstr;
using testkit::isMapped;
using testkit::onWindows;
using testkit::pathOf;
using testkit::TempDir;
using testkit::unloadCallbackFixture;

// What a host does with the object whose library is being unloaded, when the library's
// destructor calls it back; and what it then sees.
struct Reentry {
    const char* name;
    std::string (*action)(SharedLibrary& library);
    const char* outcome;

    friend void PrintTo(const Reentry& c, std::ostream* out) { *out << c.name; }
};

std::string lookUp(SharedLibrary& library) {
    ErrorCode error;
    const void* found = library.findSymbol("fixture_call_on_unload", error);
    return (found == nullptr ? "null, " : "found, ") + std::to_string(error.value());
}

std::string lookUpThrowing(SharedLibrary& library) {
    try {
        library.findSymbol("fixture_call_on_unload");
        return "found";
    } catch (const SharedLibraryException& e) {
        return "threw " + std::to_string(e.getErrorCode().value());
    }
}

std::string close(SharedLibrary& library) {
    library.close();
    return library ? "holding" : "empty";
}

std::string detach(SharedLibrary& library) {
    library.detach();
    return library ? "holding" : "empty";
}

// How the object lets go of the library's last share.
enum class Release { close, assignEmpty };

const char* nameOf(Release release) { return release == Release::close ? "DuringClose" : "DuringAssignment"; }

void PrintTo(Release release, std::ostream* out) { *out << nameOf(release); }

struct Callback {
    SharedLibrary* library;
    std::string (*action)(SharedLibrary& library);
    std::string outcome;
    bool called;
};

void onUnload(void* context) {
    auto* callback = static_cast<Callback*>(context);
    callback->called = true;
    callback->outcome = callback->action(*callback->library);
}

// A regression here waits forever inside the unload, holding the system's loader lock, so
// the process could not even exit normally: it ends at once instead of hanging the run.
template <class Work>
void finishesOrEndsTheProcess(Work work) {
    constexpr std::chrono::seconds limit{60};
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the unload did not finish within %lld s: the library's callback waits on the object\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        testkit::endProcessNow(EXIT_FAILURE);
    }
    worker.join();
    done.get();
}

class UnloadCallback : public ::testing::TestWithParam<std::tuple<Reentry, Release>> {};

TEST_P(UnloadCallback, FindsTheObjectEmptyInsteadOfWaitingForIt) {
    const auto& [reentry, release] = GetParam();
    const TempDir dir;
    const auto file = dir.copy(unloadCallbackFixture(), "libunload-callback.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file), defaultLoader());
    Callback callback{&library, reentry.action, "", false};
    library.findFunction<void(void (*)(void*), void*)>("fixture_call_on_unload")(&onUnload, &callback);

    finishesOrEndsTheProcess([&library, release = release] {
        if (release == Release::close) {
            library.close();
        } else {
            library = SharedLibrary();
        }
    });

    ASSERT_TRUE(callback.called) << "the library's destructor did not run at the unload";
    EXPECT_EQ(callback.outcome, reentry.outcome);
    EXPECT_FALSE(library);
    EXPECT_FALSE(isMapped(file));
}

INSTANTIATE_TEST_SUITE_P(All, UnloadCallback,
                         ::testing::Combine(::testing::Values(Reentry{"LookUp", &lookUp, "null, 6"},
                                                              Reentry{"ThrowingLookUp", &lookUpThrowing, "threw 6"},
                                                              Reentry{"Close", &close, "empty"},
                                                              Reentry{"Detach", &detach, "empty"}),
                                            ::testing::Values(Release::close, Release::assignEmpty)),
                         [](const ::testing::TestParamInfo<std::tuple<Reentry, Release>>& p) {
                             return std::string(std::get<0>(p.param).name) + nameOf(std::get<1>(p.param));
                         });

// The library's destructor has the host load the same file again and import a Symbol from it.
struct Reload {
    std::filesystem::path file;
    bool called = false;
    ErrorCode error;
    SharedLibrary again;
    Symbol<void(void (*)(void*), void*)> farewell;
};

void reloadOnUnload(void* context) {
    auto* reload = static_cast<Reload*>(context);
    reload->called = true;
    reload->again = SharedLibrary::load(pathOf(reload->file), reload->error, defaultLoader());
    if (!reload->error) {
        reload->farewell = reload->again.importSymbol<void(void (*)(void*), void*)>("fixture_call_on_unload");
    }
}

// The system either keeps the image for the new share or refuses the load, saying why; it never
// hands out a library, or a Symbol, whose image is unmapped when the unload returns.
TEST(UnloadCallbackReload, GetsALibraryThatStaysMappedOrAnErrorThatSaysWhy) {
    if constexpr (onWindows) {
        GTEST_SKIP() << "under Wine 8 the load from the DLL's own detach never returns";
    }
    const TempDir dir;
    const auto file = dir.copy(unloadCallbackFixture(), "libunload-reload.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file), defaultLoader());
    Reload reload;
    reload.file = file;
    library.findFunction<void(void (*)(void*), void*)>("fixture_call_on_unload")(&reloadOnUnload, &reload);
    finishesOrEndsTheProcess([&library] { library.close(); });
    ASSERT_TRUE(reload.called) << "the library's destructor did not run at the unload";
    if (reload.error) {
        EXPECT_FALSE(reload.farewell);
        EXPECT_FALSE(isMapped(file));
        if constexpr (!onWindows) {
            EXPECT_EQ(reload.error.value(), 126);
            EXPECT_THAT(reload.error.message(), HasSubstr("being unloaded"));
        }
    } else {
        ASSERT_TRUE(reload.farewell);
        EXPECT_TRUE(isMapped(file)) << "the reloaded library was unmapped under its Symbol";
        if (isMapped(file)) {
            reload.farewell(nullptr, nullptr);
        }
    }
}

} // namespace
} // namespace storage::sharedlib

#include "FaultInjection.h"
#include "Sweep.h"

#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/ThrownLoad.h"

#include <foundation/log/DiagnosticLogger.h>

#include <kernel32/Kernel32.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

// Clang leaves the sized forms out of <new> unless sized deallocation is on; this program defines them all the same.
void operator delete(void* block, std::size_t size) noexcept;
void operator delete[](void* block, std::size_t size) noexcept;
void operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept;
void operator delete[](void* block, std::size_t size, std::align_val_t alignment) noexcept;

namespace storage::sharedlib {
namespace {

using foundation::log::detail::indent_attribute;
using testkit::isMapped;
using testkit::moduleNotFound;
using testkit::notEnoughMemory;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::procedureNotFound;
using testkit::TempDir;
using testkit::faults::attempt;
using testkit::faults::Attempt;
using testkit::faults::classify;
using testkit::faults::Ending;
using testkit::faults::isSentinel;
using testkit::faults::Outcome;
using testkit::faults::sentinel;
using testkit::faults::sweep;
using testkit::faults::takeSurvivingBlocks;

const std::string channel = dynamicLoaderImplChannel;
constexpr std::uint32_t everyLevel =
    foundation::log::levels::input | foundation::log::levels::output | foundation::log::levels::trace;

// Records nothing, so the sink itself keeps no memory between runs.
class DiscardingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&) {}
};

class DiscardingSink {
public:
    DiscardingSink() { boost::log::core::get()->add_sink(m_sink); }
    ~DiscardingSink() {
        foundation::log::setLevelMask(channel, 0);
        boost::log::core::get()->remove_sink(m_sink);
    }
    DiscardingSink(const DiscardingSink&) = delete;
    DiscardingSink& operator=(const DiscardingSink&) = delete;

private:
    boost::shared_ptr<boost::log::sinks::synchronous_sink<DiscardingBackend>> m_sink =
        boost::make_shared<boost::log::sinks::synchronous_sink<DiscardingBackend>>();
};

class AllocationFaults : public ::testing::Test {
protected:
    void SetUp() override {
        takeSurvivingBlocks();
        foundation::log::setLevelMask(channel, 0);
    }

    // What no run may leave behind, whatever failed in it.
    void expectNothingLeftBehind(const std::filesystem::path& loaded, long useCountBefore) {
        EXPECT_FALSE(isMapped(loaded)) << "the library stayed mapped";
        EXPECT_EQ(loader.use_count(), useCountBefore);
        EXPECT_EQ(takeSurvivingBlocks(), 0) << "blocks allocated in the run are still allocated";
        EXPECT_EQ(indent_attribute::depth(), depthBefore);
    }

    TempDir dir;
    const std::filesystem::path file = dir.copy(pluginFixture(), "libfault-plugin.so");
    const Path path = pathOf(file);
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
    const int depthBefore = indent_attribute::depth();
};

TEST_F(AllocationFaults, ReplacementReachesTheProjectsLibrariesAndBoostLog) {
    // Each call's arguments are made first, so only the library's own code runs armed.
    long inLoader = 0;
    {
        const testkit::faults::ArmedAllocations counting(0);
        const auto made = defaultLoader();
        inLoader = counting.allocations();
    }
    // Valgrind puts its own operator new in the program's place unless told
    // --soname-synonyms=somalloc=nouserintercepts; then no fault is ever injected.
    ASSERT_GT(inLoader, 0) << "allocations inside libkxstoragesharedlib do not reach this program's operator new";

    // Only a channel's first mask allocates, so each run of this test needs a new one.
    static int run = 0;
    const std::string name = "tests::faults::unused-" + std::to_string(++run);
    long inLog = 0;
    {
        const testkit::faults::ArmedAllocations counting(0);
        foundation::log::setLevelMask(name, 1);
        inLog = counting.allocations();
    }
    EXPECT_GT(inLog, 0) << "allocations inside libkxfoundation_log";
    // The mask registry keeps the channel for good.
    takeSurvivingBlocks();

    const auto core = boost::log::core::get();
    const boost::log::attribute value = boost::log::attributes::constant<int>(1);
    const boost::log::attribute_name key("tests::faults::attribute");
    std::exception_ptr thrown;
    {
        const testkit::faults::ArmedAllocations failing(1);
        try {
            core->add_global_attribute(key, value);
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    EXPECT_EQ(classify(thrown).ending, Ending::BadAlloc) << "an allocation inside libboost_log";
    EXPECT_EQ(core->get_global_attributes().count(key), 0U);
    EXPECT_EQ(takeSurvivingBlocks(), 0);
}

// Called as functions, not through new-expressions, which a compiler may leave out.
struct FormCase {
    const char* name;
    void* (*allocate)();
    void (*release)(void*);
    bool nothrow;
    std::size_t alignment;
    friend void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }
};

constexpr std::size_t wide = 64;
const std::align_val_t wideAlignment{wide};

class AllocationForms : public AllocationFaults, public ::testing::WithParamInterface<FormCase> {};

TEST_P(AllocationForms, EveryFormIsCountedAndFailsWhenArmed) {
    const FormCase& c = GetParam();
    void* block = nullptr;
    const Attempt counted = attempt(0, [&] { block = c.allocate(); });
    EXPECT_EQ(counted.allocations, 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0U);
    EXPECT_EQ(takeSurvivingBlocks(), 1);
    c.release(block);
    EXPECT_EQ(takeSurvivingBlocks(), 0);

    void* const untouched = &block;
    block = untouched;
    Attempt failed = attempt(1, [&] { block = c.allocate(); });
    const bool allocated = block != nullptr && block != untouched;
    if (allocated) {
        c.release(block);
    }
    EXPECT_TRUE(failed.fired);
    EXPECT_FALSE(allocated);
    if (c.nothrow) {
        EXPECT_FALSE(failed.thrown);
        EXPECT_EQ(block, nullptr);
    } else {
        EXPECT_EQ(classify(failed.thrown).ending, Ending::BadAlloc);
        EXPECT_EQ(block, untouched);
    }
    EXPECT_EQ(takeSurvivingBlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AllocationForms,
    ::testing::Values(
        FormCase{"Plain", [] { return ::operator new(24); }, [](void* p) { ::operator delete(p); }, false, 1},
        FormCase{"Array", [] { return ::operator new[](24); }, [](void* p) { ::operator delete[](p); }, false, 1},
        FormCase{"Sized", [] { return ::operator new(24); }, [](void* p) { ::operator delete(p, 24); }, false, 1},
        FormCase{"SizedArray", [] { return ::operator new[](24); }, [](void* p) { ::operator delete[](p, 24); }, false,
                 1},
        FormCase{"Nothrow", [] { return ::operator new(24, std::nothrow); },
                 [](void* p) { ::operator delete(p, std::nothrow); }, true, 1},
        FormCase{"NothrowArray", [] { return ::operator new[](24, std::nothrow); },
                 [](void* p) { ::operator delete[](p, std::nothrow); }, true, 1},
        FormCase{"Aligned", [] { return ::operator new(24, wideAlignment); },
                 [](void* p) { ::operator delete(p, wideAlignment); }, false, wide},
        FormCase{"AlignedArray", [] { return ::operator new[](24, wideAlignment); },
                 [](void* p) { ::operator delete[](p, wideAlignment); }, false, wide},
        FormCase{"AlignedSized", [] { return ::operator new(24, wideAlignment); },
                 [](void* p) { ::operator delete(p, 24, wideAlignment); }, false, wide},
        FormCase{"AlignedSizedArray", [] { return ::operator new[](24, wideAlignment); },
                 [](void* p) { ::operator delete[](p, 24, wideAlignment); }, false, wide},
        FormCase{"AlignedNothrow", [] { return ::operator new(24, wideAlignment, std::nothrow); },
                 [](void* p) { ::operator delete(p, wideAlignment, std::nothrow); }, true, wide},
        FormCase{"AlignedNothrowArray", [] { return ::operator new[](24, wideAlignment, std::nothrow); },
                 [](void* p) { ::operator delete[](p, wideAlignment, std::nothrow); }, true, wide}),
    [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

struct LoadCase {
    const char* name;
    bool throwing;
    bool present;
    bool restricted = false;
    friend void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }
};

class LoadFaults : public AllocationFaults, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFaults, FailingAllocationReachesTheCallerAsBadAllocAndLeavesNothingLoaded) {
    const LoadCase& c = GetParam();
    if (c.restricted) {
        loader = restrictedSearchLoader();
    }
    const DWORD modeBefore = GetThreadErrorMode();
    const Path target = c.present ? path : pathOf(dir.path() / "libabsent.so");
    const int expected = c.present ? 0 : moduleNotFound;
    auto load = [&](ErrorCode& error, std::optional<SharedLibrary>& library) {
        if (c.throwing) {
            library.emplace(SharedLibrary::load(target, loader));
        } else {
            library.emplace(SharedLibrary::load(target, error, loader));
        }
    };
    {
        // Lets first-use caches fill before anything is counted.
        ErrorCode error;
        std::optional<SharedLibrary> library;
        attempt(0, [&] { load(error, library); });
    }
    takeSurvivingBlocks();
    const long useCount = loader.use_count();
    sweep(c.name, "allocation", [&](long k) {
        bool fired = false;
        {
            ErrorCode error = sentinel();
            std::optional<SharedLibrary> library;
            Attempt run = attempt(k, [&] { load(error, library); });
            const Outcome outcome = classify(run.thrown);
            switch (outcome.ending) {
            case Ending::BadAlloc:
                EXPECT_TRUE(isSentinel(error)) << error.toString();
                EXPECT_FALSE(library.has_value());
                break;
            case Ending::LibraryError:
                EXPECT_TRUE(c.throwing);
                // Out of memory inside the system's loader is the system's failure to report.
                EXPECT_TRUE(outcome.errorValue == expected || (run.fired && outcome.errorValue == notEnoughMemory))
                    << outcome;
                EXPECT_FALSE(isMapped(file));
                break;
            case Ending::Completed:
                EXPECT_TRUE(library.has_value());
                if (c.throwing || isSentinel(error)) {
                    EXPECT_EQ(expected, 0) << "a failed load must report";
                    EXPECT_TRUE(isMapped(file));
                } else {
                    EXPECT_TRUE(error.value() == expected || (run.fired && error.value() == notEnoughMemory))
                        << error.toString();
                    EXPECT_FALSE(isMapped(file));
                }
                break;
            case Ending::Other:
                ADD_FAILURE() << "unexpected exception: " << outcome;
                break;
            }
            fired = run.fired;
        }
        expectNothingLeftBehind(file, useCount);
        EXPECT_EQ(GetThreadErrorMode(), modeBefore);
        return fired;
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, LoadFaults,
                         ::testing::Values(LoadCase{"ErrorRecordLoad", false, true},
                                           LoadCase{"ThrowingLoad", true, true},
                                           LoadCase{"ErrorRecordLoadOfAMissingFile", false, false},
                                           LoadCase{"ThrowingLoadOfAMissingFile", true, false},
                                           LoadCase{"RestrictedErrorRecordLoad", false, true, true},
                                           LoadCase{"RestrictedThrowingLoadOfAMissingFile", true, false, true}),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

struct FindCase {
    const char* name;
    bool viaHandle;
    bool throwing;
    bool present;
    friend void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }
};

class FindFaults : public AllocationFaults, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindFaults, FailingAllocationReachesTheCallerAsBadAllocAndTheLibraryStaysUsable) {
    const FindCase& c = GetParam();
    const long useCount = loader.use_count();
    const std::string symbol = c.present ? "fixture_add" : "fixture_absent";
    ErrorCode loadError;
    std::optional<SharedLibrary> library;
    std::shared_ptr<detail::Handle> handle;
    if (c.viaHandle) {
        handle = std::make_shared<detail::Handle>(path, loadError, loader);
    } else {
        library.emplace(SharedLibrary::load(path, loadError, loader));
    }
    ASSERT_FALSE(loadError) << loadError.toString();
    auto find = [&](ErrorCode& error, void*& address) {
        if (c.viaHandle) {
            address = c.throwing ? handle->findSymbol(symbol) : handle->findSymbol(symbol, error);
        } else {
            address = c.throwing ? library->findSymbol(symbol) : library->findSymbol(symbol, error);
        }
    };
    void* expectedAddress = nullptr;
    {
        ErrorCode error;
        attempt(0, [&] { find(error, expectedAddress); });
    }
    if (c.present) {
        ASSERT_NE(expectedAddress, nullptr);
    }
    takeSurvivingBlocks();
    sweep(c.name, "allocation", [&](long k) {
        bool fired = false;
        {
            ErrorCode error = sentinel();
            void* address = &error;
            Attempt run = attempt(k, [&] { find(error, address); });
            const Outcome outcome = classify(run.thrown);
            switch (outcome.ending) {
            case Ending::BadAlloc:
                EXPECT_TRUE(isSentinel(error)) << error.toString();
                EXPECT_EQ(address, &error) << "nothing was returned";
                break;
            case Ending::LibraryError:
                EXPECT_TRUE(c.throwing && !c.present) << outcome;
                EXPECT_EQ(outcome.errorValue, procedureNotFound) << outcome;
                break;
            case Ending::Completed:
                EXPECT_EQ(address, expectedAddress);
                if (c.present || c.throwing) {
                    EXPECT_TRUE(c.present);
                    EXPECT_TRUE(isSentinel(error)) << error.toString();
                } else {
                    EXPECT_EQ(error.value(), procedureNotFound) << error.toString();
                }
                break;
            case Ending::Other:
                ADD_FAILURE() << "unexpected exception: " << outcome;
                break;
            }
            fired = run.fired;
        }
        EXPECT_TRUE(isMapped(file));
        EXPECT_EQ(takeSurvivingBlocks(), 0) << "blocks allocated in the run are still allocated";
        return fired;
    });
    handle.reset();
    library.reset();
    expectNothingLeftBehind(file, useCount);
}

INSTANTIATE_TEST_SUITE_P(Forms, FindFaults,
                         ::testing::Values(FindCase{"SharedLibraryFindErrorRecord", false, false, true},
                                           FindCase{"SharedLibraryFindThrowing", false, true, true},
                                           FindCase{"SharedLibraryFindMissingErrorRecord", false, false, false},
                                           FindCase{"SharedLibraryFindMissingThrowing", false, true, false},
                                           FindCase{"HandleFindErrorRecord", true, false, true},
                                           FindCase{"HandleFindThrowing", true, true, true},
                                           FindCase{"HandleFindMissingErrorRecord", true, false, false},
                                           FindCase{"HandleFindMissingThrowing", true, true, false}),
                         [](const ::testing::TestParamInfo<FindCase>& p) { return std::string(p.param.name); });

struct FactoryCase {
    const char* name;
    std::shared_ptr<DynamicLoader> (*make)();
    friend void PrintTo(const FactoryCase& c, std::ostream* out) { *out << c.name; }
};

class FactoryFaults : public AllocationFaults, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P(FactoryFaults, FailingAllocationReachesTheCallerAsBadAllocAndLeavesNoLoggerBehind) {
    const FactoryCase& c = GetParam();
    sweep(c.name, "allocation", [&](long k) {
        std::shared_ptr<DynamicLoader> made;
        Attempt run = attempt(k, [&] { made = c.make(); });
        const Outcome outcome = classify(run.thrown);
        if (outcome.ending == Ending::Completed) {
            EXPECT_NE(made, nullptr);
            EXPECT_EQ(made.use_count(), 1);
        } else {
            EXPECT_EQ(outcome.ending, Ending::BadAlloc) << outcome;
            EXPECT_EQ(made, nullptr);
        }
        if (made) {
            ErrorCode error;
            void* native = made->load(path, error);
            EXPECT_NE(native, nullptr) << error.toString();
            if (native != nullptr) {
                made->unload(native, error);
            }
        }
        made.reset();
        // Reaches every logger the mask registry knows: one left by a failed loader would be freed memory.
        foundation::log::setLevelMask(channel, 0);
        EXPECT_EQ(takeSurvivingBlocks(), 0) << "blocks allocated in the run are still allocated";
        EXPECT_FALSE(isMapped(file));
        return run.fired;
    });
}

INSTANTIATE_TEST_SUITE_P(Factories, FactoryFaults,
                         ::testing::Values(FactoryCase{"defaultLoader", &defaultLoader},
                                           FactoryCase{"globalVisibilityLoader", &globalVisibilityLoader},
                                           FactoryCase{"localVisibilityLoader", &localVisibilityLoader}),
                         [](const ::testing::TestParamInfo<FactoryCase>& p) { return std::string(p.param.name); });

TEST_F(AllocationFaults, TracedLoadLookUpAndCloseLeaveNothingBehind) {
    const DiscardingSink sink;
    foundation::log::setLevelMask(channel, everyLevel);
    const std::string symbol = "fixture_add";
    struct Run {
        ErrorCode error = sentinel();
        std::optional<SharedLibrary> library;
        int sum = 0;
        int stepsDone = 0;
    };
    auto sequence = [&](const Path& target, Run& run) {
        run.library.emplace(SharedLibrary::load(target, run.error, loader));
        run.stepsDone = 1;
        if (!isSentinel(run.error)) {
            return;
        }
        if (void* address = run.library->findSymbol(symbol, run.error)) {
            run.sum = reinterpret_cast<int (*)(int, int)>(address)(2, 3);
        }
        run.stepsDone = 2;
        run.library->close();
        run.stepsDone = 3;
    };
    {
        Run run;
        attempt(0, [&] { sequence(path, run); });
        ASSERT_EQ(run.stepsDone, 3);
        ASSERT_EQ(run.sum, 5) << run.error.toString();
    }
    takeSurvivingBlocks();
    const long useCount = loader.use_count();
    sweep("TracedLoadFindClose", "allocation", [&](long k) {
        // A copy of its own for each run, so that one left mapped cannot hide or fake another.
        const auto copy = dir.copy(pluginFixture(), "libtraced-" + std::to_string(k) + ".so");
        const Path target = pathOf(copy);
        bool fired = false;
        {
            Run run;
            Attempt attempted = attempt(k, [&] { sequence(target, run); });
            const Outcome outcome = classify(attempted.thrown);
            SCOPED_TRACE("steps done: " + std::to_string(run.stepsDone));
            if (outcome.ending == Ending::Completed) {
                if (isSentinel(run.error)) {
                    EXPECT_EQ(run.stepsDone, 3);
                    EXPECT_EQ(run.sum, 5);
                } else {
                    EXPECT_TRUE(attempted.fired);
                    EXPECT_EQ(run.error.value(), notEnoughMemory) << run.error.toString();
                }
            } else {
                EXPECT_EQ(outcome.ending, Ending::BadAlloc) << outcome;
                EXPECT_TRUE(isSentinel(run.error)) << run.error.toString();
            }
            fired = attempted.fired;
        }
        expectNothingLeftBehind(copy, useCount);
        return fired;
    });
}

// The loader's contract says unload never throws; tracing's allocations are no exception to it.
TEST_F(AllocationFaults, TracedLoaderUnloadNeverThrowsAndAlwaysUnloads) {
    const DiscardingSink sink;
    foundation::log::setLevelMask(channel, everyLevel);
    {
        ErrorCode error;
        void* native = loader->load(path, error);
        ASSERT_NE(native, nullptr) << error.toString();
        attempt(0, [&] { loader->unload(native, error); });
    }
    takeSurvivingBlocks();
    const long useCount = loader.use_count();
    sweep("TracedLoaderUnload", "allocation", [&](long k) {
        const auto copy = dir.copy(pluginFixture(), "libunload-" + std::to_string(k) + ".so");
        bool fired = false;
        {
            ErrorCode error;
            void* native = loader->load(pathOf(copy), error);
            EXPECT_NE(native, nullptr) << error.toString();
            takeSurvivingBlocks();
            Attempt run = attempt(k, [&] { loader->unload(native, error); });
            const Outcome outcome = classify(run.thrown);
            EXPECT_EQ(outcome.ending, Ending::Completed) << outcome;
            EXPECT_FALSE(error) << error.toString();
            fired = run.fired;
        }
        expectNothingLeftBehind(copy, useCount);
        return fired;
    });
}

// How a failed throwing load ended over an allocation sweep.
struct FailedLoadRuns {
    long badAlloc = 0;
    long withoutDiagnosis = 0;
};

FailedLoadRuns sweepFailedThrowingLoad(const std::string& name, const Path& absent,
                                       const std::shared_ptr<DynamicLoader>& through) {
    const auto load = [&] { SharedLibrary::load(absent, through); };
    // Lets first-use caches fill before anything is counted.
    attempt(0, load);
    takeSurvivingBlocks();
    FailedLoadRuns runs;
    sweep(name, "allocation", [&](long k) {
        Attempt run = attempt(k, load);
        try {
            std::rethrow_exception(run.thrown);
        } catch (const std::bad_alloc&) {
            ++runs.badAlloc;
        } catch (const SharedLibraryException& e) {
            const int code = e.getErrorCode().value();
            EXPECT_TRUE(code == moduleNotFound || (run.fired && code == notEnoughMemory)) << e.what();
            EXPECT_NE(boost::get_error_info<errinfo::LibraryPath>(dynamic_cast<const boost::exception&>(e)), nullptr);
            if (testkit::carriedDiagnosis(e) == nullptr) {
                ++runs.withoutDiagnosis;
            }
        } catch (...) {
            ADD_FAILURE() << "another exception";
        }
        run.thrown = nullptr;
        EXPECT_EQ(takeSurvivingBlocks(), 0) << "blocks allocated in the run are still allocated";
        return run.fired;
    });
    return runs;
}

// Out of memory in the diagnosis of a failed load, or in attaching it, leaves the load's own
// failure to reach the caller: no more runs end in std::bad_alloc than without a diagnosis.
TEST_F(AllocationFaults, ADiagnosisOutOfMemoryLeavesTheLoadsOwnFailure) {
    const Path absent = pathOf(dir.path() / "libabsent.so");
    const FailedLoadRuns alone = sweepFailedThrowingLoad("ThrowingLoadOfAMissingFile", absent, loader);
    const FailedLoadRuns diagnosed =
        sweepFailedThrowingLoad("DiagnosedThrowingLoadOfAMissingFile", absent, diagnosingLoader(loader));
    EXPECT_LE(diagnosed.badAlloc, alone.badAlloc);
    EXPECT_GT(diagnosed.withoutDiagnosis, 0);
}

// A load that succeeds is not diagnosed: through the wrapper it allocates what it does without.
TEST_F(AllocationFaults, ASuccessfulLoadThroughADiagnosingLoaderAllocatesAsTheLoaderAlone) {
    const auto allocations = [&](const std::shared_ptr<DynamicLoader>& through) {
        const auto loadAndClose = [&] { SharedLibrary::load(path, through).close(); };
        attempt(0, loadAndClose);
        const Attempt run = attempt(0, loadAndClose);
        EXPECT_FALSE(run.thrown);
        return run.allocations;
    };
    const std::shared_ptr<DynamicLoader> diagnosing = diagnosingLoader(loader);
    EXPECT_EQ(allocations(diagnosing), allocations(loader));
}

} // namespace
} // namespace storage::sharedlib

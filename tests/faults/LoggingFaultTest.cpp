#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "Sweep.h"

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/utility/exception_handler.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace storage::sharedlib {
namespace {

using foundation::log::detail::indent_attribute;
using testkit::CapturedRecord;
using testkit::CapturingSink;
using testkit::isMapped;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::procedureNotFound;
using testkit::TempDir;
using testkit::faults::isSentinel;
using testkit::faults::sentinel;
using testkit::faults::sweep;

const std::string channel = dynamicLoaderImplChannel;
using foundation::log::levels::input;
using foundation::log::levels::output;
using foundation::log::levels::trace;
constexpr std::uint32_t everyLevel = input | output | trace;

struct SinkFailure : std::runtime_error {
    SinkFailure() : std::runtime_error("the sink failed") {}
};

// Whether a call let the sink's exception through; anything else that came out fails the test.
template <class Call>
bool sinkFailureCameOut(Call&& call) {
    try {
        call();
        return false;
    } catch (const SinkFailure& e) {
        EXPECT_EQ(typeid(e), typeid(SinkFailure)) << "the sink's exception changed on its way to the caller";
        return true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        return true;
    } catch (...) {
        ADD_FAILURE() << "an exception of unknown type";
        return true;
    }
}

int callAdd(void* address) { return address == nullptr ? 0 : reinterpret_cast<int (*)(int, int)>(address)(2, 3); }

class LoggingFaults : public ::testing::Test {
protected:
    void TearDown() override {
        sink.onRecord(nullptr);
        boost::log::core::get()->set_exception_handler(boost::log::core::exception_handler_type());
    }

    // The thread's depth after a call must be the one before it, whatever the sink did.
    void expectDepthKept(const char* after) const {
        EXPECT_EQ(indent_attribute::depth(), depthBefore) << "after " << after;
    }

    // Makes the n-th record from now throw, once; gives the count of records seen since.
    std::shared_ptr<const int> throwOnRecord(int n) {
        auto seen = std::make_shared<int>(0);
        sink.onRecord([seen, n](const CapturedRecord&) {
            if (++*seen == n) {
                throw SinkFailure();
            }
        });
        return seen;
    }

    // The next traced call starts where the first one did.
    void expectNextCallIndentedAsTheFirst(int firstIndent) {
        sink.onRecord(nullptr);
        boost::log::core::get()->set_logging_enabled(true);
        sink.setMask(everyLevel);
        sink.clear();
        const auto copy = dir.copy(pluginFixture(), "libnext.so");
        {
            ErrorCode error;
            const SharedLibrary next = SharedLibrary::load(pathOf(copy), error, loader);
            EXPECT_FALSE(error) << error.toString();
        }
        const auto records = sink.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().level, static_cast<int>(trace));
        EXPECT_EQ(records.front().indent, firstIndent);
        expectDepthKept("the next call");
        sink.setMask(0);
        EXPECT_FALSE(isMapped(copy));
    }

    CapturingSink sink{channel};
    TempDir dir;
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
    const int depthBefore = indent_attribute::depth();
    const std::string present = "fixture_add";
    const std::string absent = "fixture_absent";
};

// Every record of a load, two look-ups and a close is made to throw in turn. The rule
// checked: a sink may abort a call before the system is asked, never after it, so a call
// that lets the exception out has done nothing, and closing always unloads.
TEST_F(LoggingFaults, SinkThrowingFromAnyRecordAbortsOnlyCallsThatHaveDoneNothing) {
    sweep("traced load, two look-ups and close", "record", [&](long k) {
        const int n = static_cast<int>(k);
        const auto copy = dir.copy(pluginFixture(), "libsink-" + std::to_string(n) + ".so");
        const Path path = pathOf(copy);
        sink.clear();
        sink.setMask(everyLevel);
        const auto seen = throwOnRecord(n);

        ErrorCode loadError = sentinel();
        std::optional<SharedLibrary> library;
        const bool loadThrew =
            sinkFailureCameOut([&] { library.emplace(SharedLibrary::load(path, loadError, loader)); });
        expectDepthKept("the load");
        EXPECT_TRUE(isSentinel(loadError)) << loadError.toString();
        EXPECT_EQ(isMapped(copy), !loadThrew) << "a load that threw must have loaded nothing";

        if (library) {
            ErrorCode findError = sentinel();
            void* address = nullptr;
            const bool findThrew = sinkFailureCameOut([&] { address = library->findSymbol(present, findError); });
            expectDepthKept("the look-up");
            EXPECT_TRUE(isSentinel(findError)) << findError.toString();
            if (!findThrew) {
                EXPECT_EQ(callAdd(address), 5);
            }

            ErrorCode missError = sentinel();
            const bool missThrew = sinkFailureCameOut([&] { library->findSymbol(absent, missError); });
            expectDepthKept("the missed look-up");
            if (missThrew) {
                EXPECT_TRUE(isSentinel(missError)) << "a look-up that threw wrote " << missError.toString();
            } else {
                EXPECT_EQ(missError.value(), procedureNotFound) << missError.toString();
            }

            EXPECT_FALSE(sinkFailureCameOut([&] { library->close(); })) << "close must not throw";
            expectDepthKept("the close");
            EXPECT_FALSE(isMapped(copy)) << "closing must unload";
        }
        return *seen >= n;
    });
}

struct UnloadCase {
    const char* name;
    std::function<void(SharedLibrary&)> letGo;
    friend void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }
};

class ThrowingSinkUnload : public LoggingFaults, public ::testing::WithParamInterface<UnloadCase> {};

// With every record throwing, giving a library back neither throws nor terminates, and still unloads it.
TEST_P(ThrowingSinkUnload, LibraryIsUnloadedAndNothingEscapes) {
    const auto copy = dir.copy(pluginFixture(), "libunload.so");
    {
        std::optional<SharedLibrary> library(SharedLibrary::load(pathOf(copy), loader));
        ASSERT_TRUE(isMapped(copy));
        sink.setMask(everyLevel);
        sink.onRecord([](const CapturedRecord&) { throw SinkFailure(); });
        EXPECT_FALSE(sinkFailureCameOut([&] { GetParam().letGo(*library); }));
        EXPECT_FALSE(sinkFailureCameOut([&] { library.reset(); }));
    }
    expectDepthKept("the unload");
    EXPECT_FALSE(isMapped(copy)) << "the library stayed loaded";
}

INSTANTIATE_TEST_SUITE_P(Ways, ThrowingSinkUnload,
                         ::testing::Values(UnloadCase{"Destructor", [](SharedLibrary&) {}},
                                           UnloadCase{"Close", [](SharedLibrary& library) { library.close(); }},
                                           UnloadCase{"AssignedOver",
                                                      [](SharedLibrary& library) { library = SharedLibrary(); }}),
                         [](const ::testing::TestParamInfo<UnloadCase>& p) { return std::string(p.param.name); });

// The loader's own contract: unload never throws, so each of its records is made to fail in turn.
TEST_F(LoggingFaults, LoaderUnloadDoesNotThrowWhicheverRecordTheSinkFailsOn) {
    sweep("loader unload", "record", [&](long k) {
        const int n = static_cast<int>(k);
        const auto copy = dir.copy(pluginFixture(), "libdirect-" + std::to_string(n) + ".so");
        ErrorCode error;
        void* native = loader->load(pathOf(copy), error);
        if (native == nullptr) {
            ADD_FAILURE() << "the load failed: " << error.toString();
            return false;
        }
        sink.setMask(everyLevel);
        const auto seen = throwOnRecord(n);
        EXPECT_FALSE(sinkFailureCameOut([&] { loader->unload(native, error); }))
            << "DynamicLoader::unload must not throw";
        sink.onRecord(nullptr);
        sink.setMask(0);
        expectDepthKept("the unload");
        EXPECT_FALSE(error) << error.toString();
        EXPECT_FALSE(isMapped(copy));
        return *seen >= n;
    });
}

// An application that wants sink failures kept away from its calls says so to the core;
// then tracing must change nothing in what the calls return.
TEST_F(LoggingFaults, WithTheCoresSuppressorAThrowingSinkChangesNoResult) {
    boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
    const auto copy = dir.copy(pluginFixture(), "libsuppressed.so");
    sink.setMask(everyLevel);
    sink.onRecord([](const CapturedRecord&) { throw SinkFailure(); });
    ErrorCode error = sentinel();
    std::optional<SharedLibrary> library;
    ASSERT_FALSE(sinkFailureCameOut([&] { library.emplace(SharedLibrary::load(pathOf(copy), error, loader)); }));
    EXPECT_TRUE(isSentinel(error));
    EXPECT_EQ(callAdd(library->findSymbol(present, error)), 5);
    EXPECT_EQ(library->findSymbol(absent, error), nullptr);
    EXPECT_EQ(error.value(), procedureNotFound);
    library.reset();
    EXPECT_FALSE(isMapped(copy));
    EXPECT_EQ(sink.records().size(), 16U) << "every record still reached the sink";
    expectDepthKept("the calls");
}

enum class Operation { Load, Find, Close };

struct MidCallCase {
    const char* name;
    Operation operation;
    std::uint32_t maskAtStart;
    // Runs on the first record of the call.
    std::function<void(const CapturingSink&)> change;
    friend void PrintTo(const MidCallCase& c, std::ostream* out) { *out << c.name; }
};

class MidCallChange : public LoggingFaults, public ::testing::WithParamInterface<MidCallCase> {};

// The core or the mask changed while a traced call is open: the call's results are those of
// an untraced one, the thread's depth comes back, and the next call starts at the same indent.
TEST_P(MidCallChange, CallResultsAndIndentationSurvive) {
    const MidCallCase& c = GetParam();
    const auto copy = dir.copy(pluginFixture(), "libmidcall.so");
    const Path path = pathOf(copy);
    std::optional<SharedLibrary> library;
    if (c.operation != Operation::Load) {
        library.emplace(SharedLibrary::load(path, loader));
    }
    sink.setMask(c.maskAtStart);
    auto done = std::make_shared<bool>(false);
    sink.onRecord([this, done, change = c.change](const CapturedRecord&) {
        if (!*done) {
            *done = true;
            change(sink);
        }
    });
    ErrorCode error = sentinel();
    switch (c.operation) {
    case Operation::Load:
        library.emplace(SharedLibrary::load(path, error, loader));
        EXPECT_TRUE(isMapped(copy));
        break;
    case Operation::Find:
        EXPECT_EQ(callAdd(library->findSymbol(present, error)), 5);
        break;
    case Operation::Close:
        library->close();
        EXPECT_FALSE(isMapped(copy));
        break;
    }
    EXPECT_TRUE(isSentinel(error)) << error.toString();
    EXPECT_TRUE(*done) << "the change never ran";
    expectDepthKept(c.name);
    const auto first = sink.records();
    ASSERT_FALSE(first.empty());
    const int firstIndent = first.front().level == static_cast<int>(trace) ? first.front().indent : depthBefore;
    EXPECT_EQ(firstIndent, depthBefore);
    expectNextCallIndentedAsTheFirst(firstIndent);
    library.reset();
    EXPECT_FALSE(isMapped(copy));
}

void coreOff(const CapturingSink&) { boost::log::core::get()->set_logging_enabled(false); }
void maskOff(const CapturingSink& sink) { sink.setMask(0); }
void traceOff(const CapturingSink& sink) { sink.setMask(input | output); }
void everythingOn(const CapturingSink& sink) { sink.setMask(everyLevel); }

INSTANTIATE_TEST_SUITE_P(
    Changes, MidCallChange,
    ::testing::Values(MidCallCase{"LoadCoreOffAfterEntry", Operation::Load, everyLevel, coreOff},
                      MidCallCase{"LoadMaskOffAfterEntry", Operation::Load, everyLevel, maskOff},
                      MidCallCase{"LoadTraceOffAfterEntry", Operation::Load, everyLevel, traceOff},
                      MidCallCase{"LoadTraceOnAfterInput", Operation::Load, input | output, everythingOn},
                      MidCallCase{"FindCoreOffAfterEntry", Operation::Find, everyLevel, coreOff},
                      MidCallCase{"FindMaskOffAfterEntry", Operation::Find, everyLevel, maskOff},
                      MidCallCase{"FindTraceOnAfterInput", Operation::Find, input | output, everythingOn},
                      MidCallCase{"CloseCoreOffAfterEntry", Operation::Close, everyLevel, coreOff},
                      MidCallCase{"CloseMaskOffAfterEntry", Operation::Close, everyLevel, maskOff},
                      MidCallCase{"CloseTraceOnAfterInput", Operation::Close, input | output, everythingOn}),
    [](const ::testing::TestParamInfo<MidCallCase>& p) { return std::string(p.param.name); });

// A sink that fails inside one call leaves no indentation step behind for the next.
TEST_F(LoggingFaults, SinkFailureInsideACallLeavesTheNextCallsIndentAlone) {
    const auto copy = dir.copy(pluginFixture(), "libindent.so");
    sink.setMask(everyLevel);
    throwOnRecord(2);
    ErrorCode error = sentinel();
    std::optional<SharedLibrary> library;
    const bool threw = sinkFailureCameOut([&] { library.emplace(SharedLibrary::load(pathOf(copy), error, loader)); });
    EXPECT_EQ(isMapped(copy), !threw);
    expectDepthKept("the load");
    const auto first = sink.records();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().indent, depthBefore);
    library.reset();
    expectNextCallIndentedAsTheFirst(first.front().indent);
    EXPECT_FALSE(isMapped(copy));
}

} // namespace
} // namespace storage::sharedlib

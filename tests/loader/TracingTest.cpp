#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/attribute_value_set.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage::sharedlib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CapturedRecord;
using testkit::CapturingSink;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;
using testkit::unloadCallbackFixture;

const std::string channel = dynamicLoaderImplChannel;

const std::string& loadSignature = testkit::plainLoaderSignatures.load;
const std::string& findSignature = testkit::plainLoaderSignatures.find;
const std::string& unloadSignature = testkit::plainLoaderSignatures.unload;

using foundation::log::levels::input;
using foundation::log::levels::output;
using foundation::log::levels::trace;
using foundation::log::levels::traceExit;
constexpr std::uint32_t everything = input | output | trace;

CapturedRecord record(std::uint32_t level, int indent, std::string text) {
    return CapturedRecord{static_cast<int>(level), channel, indent, std::move(text)};
}

class Tracing : public ::testing::Test {
protected:
    void TearDown() override { unloadAll(); }

    void* loadPlugin(ErrorCode& error) {
        void* native = loader->load(pathOf(pluginFixture()), error);
        if (native != nullptr) {
            loaded.push_back(native);
        }
        return native;
    }
    void unloadAll() {
        sink.setMask(0);
        for (void* native : loaded) {
            ErrorCode ignored;
            loader->unload(native, ignored);
        }
        loaded.clear();
    }

    CapturingSink sink{channel};
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
    std::vector<void*> loaded;
    const std::string pluginText = pathOf(pluginFixture()).utf8();
};

TEST_F(Tracing, LoadWritesEntryInputOutputExitWithIndentation) {
    sink.setMask(everything);
    ErrorCode error;
    void* native = loadPlugin(error);
    ASSERT_NE(native, nullptr);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(trace, 0, loadSignature), record(input, 1, " libraryPath=" + pluginText),
                            record(output, 1, " error=false handle=" + pointerText(native)),
                            record(traceExit, 0, loadSignature)));
}

TEST_F(Tracing, FindAndUnloadWriteTheirArgumentsAndOutcome) {
    ErrorCode error;
    void* native = loadPlugin(error);
    ASSERT_NE(native, nullptr);
    sink.setMask(everything);
    void* address = loader->find(native, "fixture_add", error);
    ASSERT_NE(address, nullptr);
    loader->find(native, "fixture_nope", error);
    loaded.clear();
    ErrorCode unloadError;
    loader->unload(native, unloadError);
    const std::string handle = pointerText(native);
    EXPECT_THAT(sink.records(), ElementsAre(record(trace, 0, findSignature),
                                            record(input, 1, " library=" + handle + " name=fixture_add"),
                                            record(output, 1, " error=false address=" + pointerText(address)),
                                            record(traceExit, 0, findSignature), record(trace, 0, findSignature),
                                            record(input, 1, " library=" + handle + " name=fixture_nope"),
                                            record(output, 1, " error=true address=" + pointerText(nullptr)),
                                            record(traceExit, 0, findSignature), record(trace, 0, unloadSignature),
                                            record(input, 1, " library=" + handle), record(output, 1, " error=false"),
                                            record(traceExit, 0, unloadSignature)));
}

TEST_F(Tracing, SuccessAfterAnEarlierFailureShowsTheCallersErrorNextToTheHandle) {
    sink.setMask(output);
    ErrorCode error(126, "from before");
    void* native = loadPlugin(error);
    ASSERT_NE(native, nullptr);
    EXPECT_THAT(sink.records(), ElementsAre(record(output, 0, " error=true handle=" + pointerText(native))));
    EXPECT_EQ(error.message(), "from before");
}

TEST_F(Tracing, FailedLoadShowsTheNullHandleAndNonAsciiPathAsUtf8) {
    sink.setMask(input | output);
    const Path path = Path::fromUtf8("/nonexistent/Bibliothèk-€-😀/lib.so");
    ErrorCode error;
    EXPECT_EQ(loader->load(path, error), nullptr);
    EXPECT_THAT(sink.records(), ElementsAre(record(input, 0, " libraryPath=/nonexistent/Bibliothèk-€-😀/lib.so"),
                                            record(output, 0, " error=true handle=" + pointerText(nullptr))));
}

TEST_F(Tracing, InputRecordShowsTheWholeNameEvenPastANul) {
    ErrorCode error;
    void* native = loadPlugin(error);
    sink.setMask(input);
    const std::string name("fixture_add\0tail", 16);
    loader->find(native, name, error);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(input, 0, " library=" + pointerText(native) + " name=\"fixture_add\\x00tail\"")));
}

TEST_F(Tracing, PathThatIsNotValidUtf16FailsTheSameWayTracedOrNot) {
    std::u16string text = pathOf(pluginFixture()).text();
    text += static_cast<char16_t>(0xD800);
    ErrorCode untraced;
    EXPECT_EQ(loader->load(Path(text), untraced), nullptr);
    sink.setMask(everything);
    ErrorCode traced;
    EXPECT_EQ(loader->load(Path(text), traced), nullptr);
    EXPECT_EQ(traced.toString(), untraced.toString());
    EXPECT_TRUE(traced);
    ASSERT_EQ(sink.records().size(), 4U);
    EXPECT_EQ(sink.records()[1].text, " libraryPath=" + pluginText + "\uFFFD");
}

struct MaskCase {
    const char* name;
    std::uint32_t mask;
    bool coreEnabled;
    std::vector<std::uint32_t> levels;
    friend void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }
};

class MaskAndCore : public Tracing, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskAndCore, DecideWhichRecordsAreWrittenButNeverTheOutcome) {
    const MaskCase& c = GetParam();
    sink.setMask(c.mask);
    boost::log::core::get()->set_logging_enabled(c.coreEnabled);
    ErrorCode error;
    void* native = loadPlugin(error);
    ErrorCode missing;
    void* address = loader->find(native, "fixture_nope", missing);
    boost::log::core::get()->set_logging_enabled(true);

    std::vector<std::uint32_t> levels;
    for (const auto& r : sink.records()) {
        levels.push_back(static_cast<std::uint32_t>(r.level));
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_NE(native, nullptr);
    EXPECT_FALSE(error);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(missing.value(), 127);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskAndCore,
    ::testing::Values(
        MaskCase{"Off", 0, true, {}}, MaskCase{"OutputOnly", output, true, {output, output}},
        MaskCase{"InputOnly", input, true, {input, input}},
        MaskCase{"TraceOnly", trace, true, {trace, traceExit, trace, traceExit}},
        MaskCase{"CoreDisabled", everything, false, {}}, MaskCase{"OnlyHighBits", 0xFFFF8000U, true, {}},
        MaskCase{"Everything", everything, true, {trace, input, output, traceExit, trace, input, output, traceExit}}),
    [](const ::testing::TestParamInfo<MaskCase>& p) { return std::string(p.param.name); });

TEST_F(Tracing, MaskChangedBetweenInputAndOutputTakesEffectForTheOutput) {
    sink.setMask(everything);
    sink.onRecord([this](const CapturedRecord& r) {
        if (r.level == static_cast<int>(input)) {
            sink.setMask(trace);
        }
    });
    ErrorCode error;
    loadPlugin(error);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(trace, 0, loadSignature), record(input, 1, " libraryPath=" + pluginText),
                            record(traceExit, 0, loadSignature)));
}

TEST_F(Tracing, TraceTurnedOnInsideACallWritesNoExitAndMovesNoIndentation) {
    sink.setMask(input);
    sink.onRecord([this](const CapturedRecord&) { sink.setMask(everything); });
    ErrorCode error;
    loadPlugin(error);
    EXPECT_THAT(sink.records(), ElementsAre(record(input, 0, " libraryPath=" + pluginText),
                                            record(output, 0, " error=false handle=" + pointerText(loaded.at(0)))));
}

TEST_F(Tracing, TraceTurnedOffInsideACallStillWritesTheExit) {
    sink.setMask(everything);
    sink.onRecord([this](const CapturedRecord& r) {
        if (r.level == static_cast<int>(input)) {
            sink.setMask(0);
        }
    });
    ErrorCode error;
    loadPlugin(error);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(trace, 0, loadSignature), record(input, 1, " libraryPath=" + pluginText),
                            record(traceExit, 0, loadSignature)));
}

TEST_F(Tracing, CoreSwitchedOffInsideACallLosesNoIndentationStep) {
    sink.setMask(everything);
    sink.onRecord([](const CapturedRecord& r) {
        if (r.level == static_cast<int>(input)) {
            boost::log::core::get()->set_logging_enabled(false);
        }
    });
    ErrorCode error;
    loadPlugin(error);
    sink.onRecord(nullptr);
    boost::log::core::get()->set_logging_enabled(true);
    sink.clear();
    loadPlugin(error);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(trace, 0, loadSignature), record(input, 1, " libraryPath=" + pluginText),
                            record(output, 1, " error=false handle=" + pointerText(loaded.at(1))),
                            record(traceExit, 0, loadSignature)));
}

// With every level off the call takes no trace scope, yet the Output record reads the mask anew
// once the system has acted, and the system runs the library's own code, which may change it.
TEST_F(Tracing, OutputLevelSetByTheLibraryDuringAnUntracedUnloadIsWritten) {
    SharedLibrary library = SharedLibrary::load(pathOf(unloadCallbackFixture()), loader);
    library.findFunction<void(void (*)(void*), void*)>("fixture_call_on_unload")(
        [](void* context) { static_cast<CapturingSink*>(context)->setMask(output); }, &sink);
    library.close();
    EXPECT_THAT(sink.records(), ElementsAre(record(output, 0, " error=false")));
}

TEST_F(Tracing, WithTracingOffALookUpOpensNoRecord) {
    SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), loader);
    // The core runs its filter for every record it is asked to open; count those calls.
    std::atomic<int> opened{0};
    boost::log::core::get()->set_filter([&opened](const boost::log::attribute_value_set&) {
        ++opened;
        return true;
    });
    ErrorCode error;
    for (int i = 0; i < 100; ++i) {
        library.findSymbol("fixture_add", error);
        library.findSymbol("fixture_nope", error);
    }
    library.close();
    boost::log::core::get()->reset_filter();
    EXPECT_EQ(opened.load(), 0);
    EXPECT_THAT(sink.records(), IsEmpty());
}

} // namespace
} // namespace storage::sharedlib

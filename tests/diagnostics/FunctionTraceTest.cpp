#include <diagnostics/FunctionTrace.h>
#include <diagnostics/Record.h>

#include "../support/CapturingSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace storage::sharedlib {

namespace testvalues {
// A value whose writing fails half way, as a conversion or an allocation might.
struct ThrowsWhenWritten {};
inline void writeValue(boost::log::record_ostream& stream, const ThrowsWhenWritten&) {
    stream << "partial";
    throw std::runtime_error("writing failed");
}
} // namespace testvalues

namespace {

using detail::DiagnosticLevel;
using detail::DiagnosticLogger;
using detail::emitRecord;
using detail::FunctionTrace;
using foundation::log::detail::indent_attribute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CapturedRecord;
using testkit::CapturingSink;

const std::string channel = "tests::diagnostics";
constexpr std::string_view signature = "void traced()";
constexpr std::string_view file = "FunctionTraceTest";

CapturedRecord record(int level, int indent, std::string text) {
    return CapturedRecord{level, channel, indent, std::move(text)};
}

class Diagnostics : public ::testing::Test {
protected:
    CapturingSink sink{channel};
    DiagnosticLogger logger{channel};
    const int depth = indent_attribute::depth();
};

TEST_F(Diagnostics, ScopeWritesEntryIndentsItsRecordsAndWritesExit) {
    sink.setMask(DiagnosticLevel::Trace | DiagnosticLevel::Input);
    {
        const FunctionTrace outer(logger, signature, file, 1);
        emitRecord(logger, DiagnosticLevel::Input, " inside");
        {
            const FunctionTrace inner(logger, "void nested()", file, 2);
            EXPECT_EQ(indent_attribute::depth(), depth + 2);
        }
    }
    EXPECT_EQ(indent_attribute::depth(), depth);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(32, depth, "void traced()"), record(2, depth + 1, " inside"),
                            record(32, depth + 1, "void nested()"), record(64, depth + 1, "void nested()"),
                            record(64, depth, "void traced()")));
}

TEST_F(Diagnostics, TraceOffAtConstructionMeansNothingEvenIfSetBeforeTheEnd) {
    {
        const FunctionTrace scope(logger, signature, file, 1);
        sink.setMask(DiagnosticLevel::Trace);
        EXPECT_EQ(indent_attribute::depth(), depth);
    }
    EXPECT_THAT(sink.records(), IsEmpty());
    EXPECT_EQ(indent_attribute::depth(), depth);
}

TEST_F(Diagnostics, TraceClearedBeforeTheEndStillWritesTheExit) {
    sink.setMask(DiagnosticLevel::Trace);
    {
        const FunctionTrace scope(logger, signature, file, 1);
        sink.setMask(0);
    }
    EXPECT_THAT(sink.records(), ElementsAre(record(32, depth, "void traced()"), record(64, depth, "void traced()")));
    EXPECT_EQ(indent_attribute::depth(), depth);
}

TEST_F(Diagnostics, CoreOffAtConstructionStillIndentsAndWritesTheExit) {
    sink.setMask(DiagnosticLevel::Trace);
    boost::log::core::get()->set_logging_enabled(false);
    {
        const FunctionTrace scope(logger, signature, file, 1);
        EXPECT_EQ(indent_attribute::depth(), depth + 1);
        boost::log::core::get()->set_logging_enabled(true);
    }
    EXPECT_THAT(sink.records(), ElementsAre(record(64, depth, "void traced()")));
    EXPECT_EQ(indent_attribute::depth(), depth);
}

TEST_F(Diagnostics, ExitIsMarkedWhenAnExceptionLeavesTheScope) {
    sink.setMask(DiagnosticLevel::Trace);
    EXPECT_THROW(
        {
            const FunctionTrace scope(logger, signature, file, 1);
            throw std::runtime_error("out");
        },
        std::runtime_error);
    EXPECT_THAT(sink.records(),
                ElementsAre(record(32, depth, "void traced()"), record(64, depth, "void traced() [throw]")));
}

// Runs a traced operation from its destructor, the way cleanup runs while unwinding.
struct TracedCleanup {
    DiagnosticLogger& logger;
    ~TracedCleanup() {
        const FunctionTrace scope(logger, "void cleanup()", file, 3);
        emitRecord(logger, DiagnosticLevel::Output, " during unwinding");
    }
};

TEST_F(Diagnostics, OperationEndingNormallyDuringUnwindingIsMarkedAndItsRecordsPushed) {
    sink.setMask(DiagnosticLevel::Trace | DiagnosticLevel::Output);
    try {
        const TracedCleanup cleanup{logger};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THAT(sink.records(),
                ElementsAre(record(32, depth, "void cleanup()"), record(4, depth + 1, " during unwinding"),
                            record(64, depth, "void cleanup() [throw]")));
}

TEST_F(Diagnostics, RecordWhoseValuesThrowIsDroppedAndTheNextOneIsClean) {
    sink.setMask(DiagnosticLevel::Input);
    EXPECT_THROW(emitRecord(logger, DiagnosticLevel::Input, " before", testvalues::ThrowsWhenWritten{}),
                 std::runtime_error);
    emitRecord(logger, DiagnosticLevel::Input, " next");
    EXPECT_THAT(sink.records(), ElementsAre(record(2, depth, " next")));
}

TEST_F(Diagnostics, ValuesAreWrittenBackToBackAsTheRecordStreamWritesThem) {
    sink.setMask(DiagnosticLevel::Output);
    int object = 0;
    const std::string withNul("a\0b", 3);
    emitRecord(logger, DiagnosticLevel::Output, " t=", true, " f=", false, " p=", static_cast<const void*>(&object),
               " null=", static_cast<const void*>(nullptr), " u16=", std::u16string(u"Bibliothèk-€-😀"),
               " nul=", withNul);
    std::ostringstream pointers;
    pointers << static_cast<const void*>(&object) << " null=" << static_cast<const void*>(nullptr);
    EXPECT_THAT(
        sink.records(),
        ElementsAre(record(4, depth, " t=true f=false p=" + pointers.str() + " u16=Bibliothèk-€-😀 nul=\"a\\x00b\"")));
}

TEST_F(Diagnostics, LoneSurrogateIsWrittenAsAReplacementCharacterInsteadOfThrowing) {
    sink.setMask(DiagnosticLevel::Input);
    std::u16string text = u"a?b\U0001F600c?";
    text[1] = static_cast<char16_t>(0xD800);
    text.back() = static_cast<char16_t>(0xDC00);
    EXPECT_NO_THROW(emitRecord(logger, DiagnosticLevel::Input, text));
    EXPECT_THAT(sink.records(), ElementsAre(record(2, depth, "a\uFFFDb😀c\uFFFD")));
}

enum class Turned { Nowhere, LevelOff, CoreOff, RecordRejected };

struct ValuesCase {
    const char* name;
    Turned downBy;
    friend void PrintTo(const ValuesCase& c, std::ostream* out) { *out << c.name; }
};

class RecordValues : public Diagnostics, public ::testing::WithParamInterface<ValuesCase> {};

// Tracing off must cost the bit test alone: the values of a record that is not written are never computed.
TEST_P(RecordValues, AreComputedOnlyOnceTheRecordIsOpen) {
    const Turned downBy = GetParam().downBy;
    sink.setMask(downBy == Turned::LevelOff ? DiagnosticLevel::Input : DiagnosticLevel::Output);
    const auto core = boost::log::core::get();
    core->set_logging_enabled(downBy != Turned::CoreOff);
    if (downBy == Turned::RecordRejected) {
        core->set_filter([](const boost::log::attribute_value_set&) { return false; });
    }
    int computed = 0;
    if (detail::isLevelEnabled(logger, DiagnosticLevel::Output)) {
        detail::emitEnabledRecord(logger, DiagnosticLevel::Output, [&computed](detail::RecordWriter& write) {
            ++computed;
            write(" value=", true);
        });
    }
    core->reset_filter();
    core->set_logging_enabled(true);
    EXPECT_EQ(computed, downBy == Turned::Nowhere ? 1 : 0);
    if (downBy == Turned::Nowhere) {
        EXPECT_THAT(sink.records(), ElementsAre(record(4, depth, " value=true")));
    } else {
        EXPECT_THAT(sink.records(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordValues,
                         ::testing::Values(ValuesCase{"Written", Turned::Nowhere},
                                           ValuesCase{"LevelOff", Turned::LevelOff},
                                           ValuesCase{"CoreOff", Turned::CoreOff},
                                           ValuesCase{"RejectedByTheCore", Turned::RecordRejected}),
                         [](const ::testing::TestParamInfo<ValuesCase>& p) { return std::string(p.param.name); });

struct LevelCase {
    const char* name;
    std::uint32_t mask;
    int level;
    bool enabled;
    friend void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }
};

class LevelTest : public Diagnostics, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, LevelIsEnabledWhenMaskAndLevelShareALowBit) {
    const LevelCase& c = GetParam();
    sink.setMask(c.mask);
    EXPECT_EQ(detail::isLevelEnabled(logger, c.level), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(Masks, LevelTest,
                         ::testing::Values(LevelCase{"Exact", 2, 2, true}, LevelCase{"OtherBit", 4, 2, false},
                                           LevelCase{"AllLow", 0x7FFF, 32, true},
                                           LevelCase{"OnlyHighBits", 0xFFFF8000U, 2, false},
                                           LevelCase{"HighBitOfLevelIgnored", 0x8000, 0x8000, false},
                                           LevelCase{"AnyCombinedBit", 4, 6, true}, LevelCase{"Zero", 0, 64, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& p) { return std::string(p.param.name); });

TEST_F(Diagnostics, MaskIsSetForLoggersThatExistAndOnesMadeLater) {
    sink.setMask(DiagnosticLevel::Input);
    const DiagnosticLogger later(channel);
    EXPECT_TRUE(detail::isLevelEnabled(logger, DiagnosticLevel::Input));
    EXPECT_TRUE(detail::isLevelEnabled(later, DiagnosticLevel::Input));
    const DiagnosticLogger elsewhere("tests::another-channel");
    EXPECT_FALSE(detail::isLevelEnabled(elsewhere, DiagnosticLevel::Input));
}

TEST_F(Diagnostics, ConsoleSinkShowsLevelChannelIndentationAndText) {
    std::ostringstream out;
    const auto console = foundation::log::addConsoleSink(out);
    sink.setMask(DiagnosticLevel::Trace | DiagnosticLevel::Input);
    {
        const FunctionTrace scope(logger, signature, file, 1);
        emitRecord(logger, DiagnosticLevel::Input, " value=", 7 == 7);
    }
    boost::log::core::get()->remove_sink(console);
    const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
    EXPECT_EQ(out.str(), "[trace] tests::diagnostics: " + pad + "void traced()\n" + "[input] tests::diagnostics: " +
                             pad + "   value=true\n" + "[exit] tests::diagnostics: " + pad + "void traced()\n");
}

TEST_F(Diagnostics, MaskMayChangeWhileOtherThreadsEmit) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&] {
            DiagnosticLogger own(channel);
            while (!stop.load()) {
                const FunctionTrace scope(own, signature, file, 1);
                emitRecord(logger, DiagnosticLevel::Input, " shared");
                emitRecord(own, DiagnosticLevel::Output, " own");
            }
        });
    }
    for (int flip = 0; flip < 2000; ++flip) {
        sink.setMask(flip % 2 == 0 ? 0x7FFFU : 0U);
    }
    stop = true;
    for (auto& thread : emitters) {
        thread.join();
    }
    for (const auto& r : sink.records()) {
        EXPECT_EQ(r.channel, channel);
    }
}

} // namespace
} // namespace storage::sharedlib

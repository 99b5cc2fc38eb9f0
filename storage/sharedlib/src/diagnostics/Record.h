#pragma once

// Level-filtered records on a diagnostic logger. A disabled level costs one bit test;
// nothing of a record's text is built until the record is open.

#include <foundation/log/DiagnosticLogger.h>

#include <kxunicode/Escape.h>
#include <kxunicode/Utf.h>

#include <boost/config.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// Marks the code of enabled tracing as rarely run, so that the traced operations keep their
// registers for the path taken with tracing off.
#if defined(__GNUC__)
#define KX_TRACE_COLD [[gnu::cold]]
#else
#define KX_TRACE_COLD
#endif

namespace storage::sharedlib::detail {

using DiagnosticLogger = foundation::log::basic_diagnostic_logger<char>;

struct DiagnosticLevel {
    enum : int { Input = 2, Output = 4, Trace = 32, TraceExit = 64 };
};

inline bool isLevelEnabled(const DiagnosticLogger& logger, int level) noexcept {
    return (logger.levelMask.load(std::memory_order_relaxed) & static_cast<std::uint32_t>(level) & 0x7FFFU) != 0;
}

// Opens a record at `level` under the logger's lock; an empty record when the core is
// off or filters it out.
boost::log::record openRecord(DiagnosticLogger& logger, int level);

// A caller's text (a path, a name) holding a line break, a terminal control or a reordering mark
// would forge records of its own or hide what they say. Such a value is written in double quotes
// with every one of them escaped (kxunicode/Escape.h), and with \\ and \" inside; a value that
// needs none is written as it is. Only an enabled record is ever scanned.
void writeQuoted(boost::log::record_ostream& stream, std::string_view text);

inline void writeValue(boost::log::record_ostream& stream, std::string_view text) {
    if (BOOST_UNLIKELY(kx::unicode::needsQuotingAsValue(text))) {
        writeQuoted(stream, text);
        return;
    }
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}
inline void writeValue(boost::log::record_ostream& stream, const char* text) {
    writeValue(stream, std::string_view(text));
}
inline void writeValue(boost::log::record_ostream& stream, const std::string& text) {
    writeValue(stream, std::string_view(text));
}
// Text that is not valid UTF-16 would make the conversion throw, so that tracing changed
// the outcome of the call it traces; such text is written with U+FFFD for each lone surrogate,
// and quoted as above where it needs escaping.
void writeRepaired(boost::log::record_ostream& stream, std::u16string_view text);

inline void writeValue(boost::log::record_ostream& stream, std::u16string_view text) {
    // Lone surrogates count as needing escapes here, so they take the repairing path too.
    if (BOOST_UNLIKELY(kx::unicode::needsQuotingAsValue(text))) {
        writeRepaired(stream, text);
        return;
    }
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}
inline void writeValue(boost::log::record_ostream& stream, const std::u16string& text) {
    writeValue(stream, std::u16string_view(text));
}
// A text of the library's own (a trace signature) holds nothing to escape, so it is not scanned.
struct OwnText {
    std::string_view text;
};
inline void writeValue(boost::log::record_ostream& stream, OwnText own) {
    stream.write(own.text.data(), static_cast<std::streamsize>(own.text.size()));
}
inline void writeValue(boost::log::record_ostream& stream, bool value) { stream << value; }
inline void writeValue(boost::log::record_ostream& stream, const void* pointer) { stream << pointer; }

// Fills and pushes one open record. The stream comes from Boost.Log's per-thread
// provider and goes back to it on every path; a record whose values threw is dropped.
class RecordPump {
public:
    RecordPump(DiagnosticLogger& logger, boost::log::record&& record)
        : m_logger(logger),
          m_record(std::move(record)),
          m_compound(boost::log::aux::stream_provider<char>::allocate_compound(m_record)),
          m_exceptionsBefore(std::uncaught_exceptions()) {}

    RecordPump(const RecordPump&) = delete;
    RecordPump& operator=(const RecordPump&) = delete;

    ~RecordPump() noexcept(false) {
        const Release release{m_compound};
        if (std::uncaught_exceptions() <= m_exceptionsBefore) {
            m_compound->stream.flush();
            m_logger.core->push_record(std::move(m_record));
        }
    }

    boost::log::record_ostream& stream() noexcept { return m_compound->stream; }

private:
    using Compound = boost::log::aux::stream_provider<char>::stream_compound;
    struct Release {
        Compound* compound;
        ~Release() { boost::log::aux::stream_provider<char>::release_compound(compound); }
    };

    DiagnosticLogger& m_logger;
    boost::log::record m_record;
    Compound* m_compound;
    int m_exceptionsBefore;
};

// Writes a record's values into its stream, each directly after the previous one.
class RecordWriter {
public:
    explicit RecordWriter(boost::log::record_ostream& stream) noexcept : m_stream(stream) {}

    template <class... Values>
    void operator()(const Values&... values) {
        (writeValue(m_stream, values), ...);
    }

private:
    boost::log::record_ostream& m_stream;
};

// One record at a level the caller has just found enabled with isLevelEnabled, tested
// inline at the call site and before anything else, so that a disabled level costs the bit
// test alone. `write` is handed a RecordWriter once the record is open, and only then
// computes the values, so nothing of them is evaluated for a record the core turns down:
//   if (isLevelEnabled(logger, level)) {
//       emitEnabledRecord(logger, level, [&](RecordWriter& record) { record(" key=", value); });
//   }
// Out of line: the call site keeps nothing of the record but the test and the call.
template <class Write>
KX_TRACE_COLD BOOST_NOINLINE void emitEnabledRecord(DiagnosticLogger& logger, int level, const Write& write) {
    if (!logger.core->get_logging_enabled()) {
        return;
    }
    boost::log::record record = openRecord(logger, level);
    if (!record) {
        return;
    }
    RecordPump pump(logger, std::move(record));
    RecordWriter writer(pump.stream());
    write(writer);
}

// The same for records whose failure must not reach the caller (written once the system
// has acted, or on the way to giving a library back): a failing sink or allocation is dropped.
template <class Write>
KX_TRACE_COLD BOOST_NOINLINE void emitEnabledRecordNoThrow(DiagnosticLogger& logger, int level,
                                                           const Write& write) noexcept {
    try {
        emitEnabledRecord(logger, level, write);
    } catch (...) {
    }
}

// One record whose text is `values` written one after another with nothing between them.
// The values are the caller's arguments, computed before the level test: for values at
// hand already, such as literal texts.
template <class... Values>
inline void emitRecord(DiagnosticLogger& logger, int level, const Values&... values) {
    if (BOOST_UNLIKELY(isLevelEnabled(logger, level))) {
        emitEnabledRecord(logger, level, [&](RecordWriter& record) { record(values...); });
    }
}

} // namespace storage::sharedlib::detail

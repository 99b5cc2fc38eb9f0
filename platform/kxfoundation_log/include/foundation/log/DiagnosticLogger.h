#pragma once

// Stand-in for the product's diagnostic logger: a Boost.Log source with a channel, the
// thread's severity slot and an indentation, and a mask of enabled levels. The mask is
// set per channel with setLevelMask, for loggers that exist and for ones made later.
// Record emission reads the public members directly, without calls: keep their order.
// One logger may be used by any number of threads, and a child of fork may make loggers, set
// masks and write records at once, whatever other threads of the parent were doing (each logger's
// lock and the console sinks' are renewed in the child). Boost.Log's own core lock is out of reach:
// what other threads were doing with it at the fork (a first record, a change of sinks or filters,
// any record, for the child's own new threads) can leave a child waiting; the guide says when.

#include <foundation/log/Export.h>

#include <kernel32/Kernel32.h>

#include <boost/log/attributes/attribute.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/utility/formatting_ostream_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::log {

// Names of the attributes every record of a diagnostic logger carries.
namespace attribute_names {
inline constexpr const char* channel = "Channel";
inline constexpr const char* severity = "Severity";
inline constexpr const char* indent = "Indent";
} // namespace attribute_names

namespace detail {

// Holds an SRW lock exclusively for a scope: the logger's lock, and the registry's.
class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

// The record's indentation, in steps. Counted per thread and shared by every logger on
// that thread, so nested traces line up whichever logger wrote them.
class KXFOUNDATION_LOG_API indent_attribute : public boost::log::attribute {
public:
    indent_attribute();

    void increase();
    void decrease();

    // The calling thread's current depth.
    static int depth();
};

} // namespace detail

template <class CharT>
class basic_diagnostic_logger;

template <>
class KXFOUNDATION_LOG_API basic_diagnostic_logger<char> {
public:
    explicit basic_diagnostic_logger(const std::string& channel);
    ~basic_diagnostic_logger();

    basic_diagnostic_logger(const basic_diagnostic_logger&) = delete;
    basic_diagnostic_logger& operator=(const basic_diagnostic_logger&) = delete;

    const std::string& channelName() const noexcept { return channel; }

    // Taken exclusively, only while a record is opened; a child of fork gets a fresh one.
    SRWLOCK lock = SRWLOCK_INIT;
    boost::shared_ptr<boost::log::core> core;
    boost::log::attribute_set attributes;
    detail::indent_attribute indent;
    std::string channel;
    // Written by setLevelMask from any thread; read without a lock.
    std::atomic<std::uint32_t> levelMask{0};
    // The links between the loggers alive, kept by the logging module: a logger joins and leaves
    // in constant time, and a child of fork finds them whole. Not for callers.
    std::atomic<basic_diagnostic_logger*> nextEnrolled{nullptr};
    basic_diagnostic_logger* previousEnrolled = nullptr;
};

using diagnostic_logger = basic_diagnostic_logger<char>;

// Level bits a diagnostic logger knows by name.
namespace levels {
inline constexpr std::uint32_t input = 2;
inline constexpr std::uint32_t output = 4;
inline constexpr std::uint32_t trace = 32;
inline constexpr std::uint32_t traceExit = 64;
} // namespace levels

// Masks can also be set without code, by the environment variable read once, when the
// logging module is loaded:
//   KX_LOG_LEVELS="storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace"
// Entries are separated by ';', levels by ','; a level is a name (input, output, trace,
// exit, all) or a number (38, 0x26); the channel "*" stands for every channel that has
// no entry of its own. A malformed entry is reported once on standard error and ignored.
// When the variable enables anything, one line on standard error says what, and records are
// printed there by ensureConsoleSink(). setLevelMask wins over the variable.
inline constexpr const char* levelsVariable = "KX_LOG_LEVELS";

// Sets the mask of `channel` for every logger on it, now and later. "*" sets it for
// every channel that has no mask set by name.
KXFOUNDATION_LOG_API void setLevelMask(const std::string& channel, std::uint32_t mask);
// The mask that loggers on `channel` have; 0 (nothing enabled) unless set.
KXFOUNDATION_LOG_API std::uint32_t levelMask(const std::string& channel);

namespace detail {

struct LevelSpec {
    std::map<std::string, std::uint32_t> channels;
    std::optional<std::uint32_t> everyChannel;
};

// Parses the variable's text; each entry that cannot be used adds a line to `problems`, its text
// escaped, up to ten lines: the last then ends in ", and N more".
KXFOUNDATION_LOG_API LevelSpec parseLevelSpec(std::string_view text, std::vector<std::string>& problems);

// The line the module prints when the variable enables anything: what it enables, in the
// variable's own spelling. Empty when it enables nothing.
KXFOUNDATION_LOG_API std::string enabledLevels(const LevelSpec& parsed);

} // namespace detail

// Adds a sink to the global core that writes each record of a diagnostic logger on one
// line: level, channel, two blanks per indentation step, text. Remove it with
// boost::log::core::get()->remove_sink. The lines of every console sink are written one at a
// time, under one lock that a child of fork renews.
KXFOUNDATION_LOG_API boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& out);

// The console sink's line, for a sink of one's own that wants the same text.
KXFOUNDATION_LOG_API void formatConsoleLine(const boost::log::record_view& record, boost::log::formatting_ostream& out);

// The one console sink on standard error that tracing switched on from outside shares,
// added on first use; later calls return the same sink.
KXFOUNDATION_LOG_API boost::shared_ptr<boost::log::sinks::sink> ensureConsoleSink();

} // namespace foundation::log

#include <foundation/log/DiagnosticLogger.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>

#include <iostream>
#include <ostream>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace foundation::log {

namespace {

const char* levelName(int level) {
    switch (level) {
    case static_cast<int>(levels::input):
        return "input";
    case static_cast<int>(levels::output):
        return "output";
    case static_cast<int>(levels::trace):
        return "trace";
    case static_cast<int>(levels::traceExit):
        return "exit";
    default:
        return nullptr;
    }
}

namespace sinks = boost::log::sinks;

// Every console line is written under this lock. Boost's locking frontend keeps its mutex out of
// reach, and a child forked while another thread was writing a line found it held for good; this
// one a child renews, as the registry renews the loggers' locks.
SRWLOCK s_lineLock = SRWLOCK_INIT;
// Set while this thread writes a line: a stream that logs as it writes comes back here, and goes on
// as Boost's recursive mutex let it, rather than waiting for itself.
thread_local bool t_writingLine = false;

#if !defined(_WIN32)
bool renewLineLockInChildren() noexcept {
    return pthread_atfork(nullptr, nullptr, [] { InitializeSRWLock(&s_lineLock); }) == 0;
}

const bool s_lineLockRenewedInChildren = renewLineLockInChildren();
#endif

class ConsoleBackend : public sinks::basic_formatted_sink_backend<
                           char, sinks::combine_requirements<sinks::concurrent_feeding, sinks::flushing>::type> {
public:
    explicit ConsoleBackend(std::ostream& out) {
        m_text.add_stream(boost::shared_ptr<std::ostream>(&out, boost::null_deleter()));
        m_text.auto_flush(true);
    }

    void consume(const boost::log::record_view& record, const string_type& line) {
        underLineLock([&] { m_text.consume(record, line); });
    }

    void flush() {
        underLineLock([&] { m_text.flush(); });
    }

private:
    template <class Write>
    static void underLineLock(const Write& write) {
        if (t_writingLine) {
            write();
            return;
        }
        const detail::ExclusiveLock lock(s_lineLock);
        struct Writing {
            Writing() { t_writingLine = true; }
            ~Writing() { t_writingLine = false; }
            Writing(const Writing&) = delete;
            Writing& operator=(const Writing&) = delete;
        } writing;
        write();
    }

    sinks::text_ostream_backend m_text;
};

} // namespace

void formatConsoleLine(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
    const auto level = boost::log::extract<int>(attribute_names::severity, record);
    if (const char* name = level ? levelName(*level) : nullptr) {
        out << '[' << name << "] ";
    } else if (level) {
        out << '[' << *level << "] ";
    }
    if (const auto channel = boost::log::extract<std::string>(attribute_names::channel, record)) {
        out << *channel << ": ";
    }
    const auto depth = boost::log::extract<int>(attribute_names::indent, record);
    for (int step = 0; depth && step < *depth; ++step) {
        out << "  ";
    }
    out << record[boost::log::expressions::smessage];
}

boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& out) {
    auto sink = boost::make_shared<sinks::unlocked_sink<ConsoleBackend>>(boost::make_shared<ConsoleBackend>(out));
    sink->set_formatter(&formatConsoleLine);
    boost::log::core::get()->add_sink(sink);
    return sink;
}

boost::shared_ptr<boost::log::sinks::sink> ensureConsoleSink() {
    static const boost::shared_ptr<boost::log::sinks::sink> sink = addConsoleSink(std::clog);
    return sink;
}

} // namespace foundation::log

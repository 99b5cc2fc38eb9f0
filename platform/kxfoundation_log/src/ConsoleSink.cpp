#include <foundation/log/DiagnosticLogger.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <iostream>
#include <ostream>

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
    using Backend = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&out, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(&formatConsoleLine);
    boost::log::core::get()->add_sink(sink);
    return sink;
}

boost::shared_ptr<boost::log::sinks::sink> ensureConsoleSink() {
    static const boost::shared_ptr<boost::log::sinks::sink> sink = addConsoleSink(std::clog);
    return sink;
}

} // namespace foundation::log

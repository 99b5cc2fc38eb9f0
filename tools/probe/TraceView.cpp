/*
 * Writes log records to a stream in a form for reading. addTraceView registers a sink whose filter
 * drops exit records and whose formatter is formatTraceLine. That function indents entry, input
 * and output records by their depth, shortens an entry's signature through operationName, and
 * leaves other records to formatConsoleLine.
 */
#include "TraceView.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <ostream>
#include <string>

namespace probe {

namespace levels = foundation::log::levels;

// Walks back from the first parenthesis over name characters, so "a::B::load(int)" stops at the
// colon and gives "load". A text with no parenthesis, or with another character right before it,
// as in "a::operator==(b)", comes back whole.
std::string_view operationName(std::string_view signature) {
    const std::size_t open = signature.find('(');
    if (open == std::string_view::npos) {
        return signature;
    }
    std::size_t begin = open;
    while (begin > 0) {
        const char c = signature[begin - 1];
        const bool partOfName =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '~';
        if (!partOfName) {
            break;
        }
        --begin;
    }
    return begin == open ? signature : signature.substr(begin, open - begin);
}

void formatTraceLine(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
    const auto level = boost::log::extract<int>(foundation::log::attribute_names::severity, record);
    // Still null after the tests below only for an entry record; other levels, and records without
    // a severity, return early.
    const char* piece = nullptr;
    if (level && *level == static_cast<int>(levels::input)) {
        piece = "in  ";
    } else if (level && *level == static_cast<int>(levels::output)) {
        piece = "out ";
    } else if (!level || *level != static_cast<int>(levels::trace)) {
        foundation::log::formatConsoleLine(record, out);
        return;
    }
    out << "trace: ";
    const auto depth = boost::log::extract<int>(foundation::log::attribute_names::indent, record);
    for (int step = 0; depth && step < *depth; ++step) {
        out << "  ";
    }
    const std::string& text = record[boost::log::expressions::smessage].get();
    if (piece == nullptr) {
        out << operationName(text);
        return;
    }
    // A text of blanks alone gives npos, which substr would answer with an exception, so the size
    // is used and nothing follows the label.
    const std::size_t start = text.find_first_not_of(' ');
    out << piece << std::string_view(text).substr(start == std::string::npos ? text.size() : start);
}

boost::shared_ptr<boost::log::sinks::sink> addTraceView(std::ostream& out) {
    using Backend = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    // The null deleter leaves the stream with the caller, so `out` must live until the sink is
    // removed from the core and released.
    backend->add_stream(boost::shared_ptr<std::ostream>(&out, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    sink->set_filter([](const boost::log::attribute_value_set& values) {
        const auto level = boost::log::extract<int>(foundation::log::attribute_names::severity, values);
        return !level || *level != static_cast<int>(levels::traceExit);
    });
    sink->set_formatter(&formatTraceLine);
    boost::log::core::get()->add_sink(sink);
    return sink;
}

} // namespace probe

#pragma once

// The probe's view of the loader's records for a person: each call as its operation's short
// name, with its arguments ("in") and results ("out") indented under it; the exit record,
// which repeats the entry, is left out. The records' texts are shown unchanged otherwise.
// --trace-exact prints the records themselves, as a log reader gets them.

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/utility/formatting_ostream_fwd.hpp>

#include <iosfwd>
#include <string_view>

namespace probe {

// Adds the view to the Boost.Log core, writing to `out`.
boost::shared_ptr<boost::log::sinks::sink> addTraceView(std::ostream& out);

// One record's line in the view; records of other levels as the console sink writes them.
void formatTraceLine(const boost::log::record_view& record, boost::log::formatting_ostream& out);

// The operation a function signature names: "load" for "void *__cdecl a::B::load(const c &) const".
std::string_view operationName(std::string_view signature);

} // namespace probe

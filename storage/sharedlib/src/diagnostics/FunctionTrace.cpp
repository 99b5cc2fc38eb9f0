#include "FunctionTrace.h"

#include <exception>

namespace storage::sharedlib::detail {

void FunctionTrace::enter() {
    emitRecord(*m_logger, DiagnosticLevel::Trace, m_signature);
    // Moves in even when the entry record was not written, so that leave() always has a step to undo.
    m_logger->indent.increase();
}

void FunctionTrace::leave() noexcept {
    m_logger->indent.decrease();
    try {
        if (!m_logger->core->get_logging_enabled()) {
            return;
        }
        boost::log::record record = openRecord(*m_logger, DiagnosticLevel::TraceExit);
        if (!record) {
            return;
        }
        boost::log::record_ostream stream(record);
        writeValue(stream, m_signature);
        if (std::uncaught_exceptions() != 0) {
            writeValue(stream, " [throw]");
        }
        stream.flush();
        m_logger->core->push_record(std::move(record));
        stream.detach_from_record();
    } catch (...) {
        // A trace must never turn a finished operation into a failed one.
    }
}

} // namespace storage::sharedlib::detail

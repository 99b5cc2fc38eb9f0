#include "FunctionTrace.h"

#include <exception>

namespace storage::sharedlib::detail {

void FunctionTrace::enter(DiagnosticLogger& logger, std::string_view signature) {
    emitRecord(logger, DiagnosticLevel::Trace, OwnText{signature});
    // Moves in even when the entry record was not written, so that leave() always has a step to undo.
    logger.indent.increase();
}

void FunctionTrace::leave(DiagnosticLogger& logger, std::string_view signature) noexcept {
    logger.indent.decrease();
    try {
        if (!logger.core->get_logging_enabled()) {
            return;
        }
        boost::log::record record = openRecord(logger, DiagnosticLevel::TraceExit);
        if (!record) {
            return;
        }
        boost::log::record_ostream stream(record);
        writeValue(stream, OwnText{signature});
        if (std::uncaught_exceptions() != 0) {
            writeValue(stream, " [throw]");
        }
        stream.flush();
        logger.core->push_record(std::move(record));
        stream.detach_from_record();
    } catch (...) {
        // A trace must never turn a finished operation into a failed one.
    }
}

} // namespace storage::sharedlib::detail

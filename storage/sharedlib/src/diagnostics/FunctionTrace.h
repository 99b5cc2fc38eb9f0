#pragma once

// Traces one operation: an entry record, one step of indentation for the records
// written while it is open, and an exit record marked " [throw]" when an exception is
// in flight. Whether it does anything is fixed at construction by the Trace level;
// an inert scope costs a bit test and a flag test. Must not outlive its logger.

#include "Record.h"

#include <string_view>

namespace storage::sharedlib::detail {

class FunctionTrace {
public:
    FunctionTrace(DiagnosticLogger& logger, const std::string_view& signature, const std::string_view& file, int line)
        : m_logger(&logger),
          m_enabled(isLevelEnabled(logger, DiagnosticLevel::Trace)),
          m_signature(signature),
          m_file(file),
          m_line(line) {
        if (BOOST_UNLIKELY(m_enabled)) {
            enter(logger, signature);
        }
    }

    ~FunctionTrace() {
        if (BOOST_UNLIKELY(m_enabled)) {
            leave(*m_logger, m_signature);
        }
    }

    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

    std::string_view file() const noexcept { return m_file; }
    int line() const noexcept { return m_line; }

private:
    // Given what they use rather than the scope, so that an inert scope stays in registers
    // and costs its bit test and flag test alone.
    KX_TRACE_COLD static void enter(DiagnosticLogger& logger, std::string_view signature);
    KX_TRACE_COLD static void leave(DiagnosticLogger& logger, std::string_view signature) noexcept;

    DiagnosticLogger* m_logger;
    bool m_enabled;
    std::string_view m_signature;
    std::string_view m_file;
    int m_line;
};

} // namespace storage::sharedlib::detail

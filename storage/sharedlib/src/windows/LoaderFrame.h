#pragma once

// The frame every call of the library's loaders runs in: the trace scope, the Input record, the
// mends that keep input the system would misread away from it, the system call, the error
// capture and the Output record. Each operation's frame is written once, over either trace:
// the open one, or the inert one for a call whose first read of the mask opened no record.

#include "SystemError.h"
#include <LoaderExtension.h>
#include <NulScan.h>
#include <diagnostics/FunctionTrace.h>
#include <diagnostics/Record.h>

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Ordinal.h>
#include <storage/sharedlib/Path.h>

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <optional>
#include <string>
#include <string_view>

namespace storage::sharedlib::windows {

// What one operation gives its trace scope.
struct TraceSite {
    std::string_view signature;
    std::string_view file;
    int line;
};

// How a loader hands a path to the system. `refuse`, if set, may turn the path down before any
// system call, and then writes `error` itself; `call` gets the access form and, failing, leaves
// the reason in the thread's last error.
struct SystemLoad {
    bool (*refuse)(const std::wstring& accessForm, ErrorCode& error);
    HMODULE(WINAPI* call)(LPCWSTR accessForm);
};

// The frame's load takes any object with a `call` like SystemLoad's and a `refuses` found beside its
// type, so that a loader may ask the system with state of its own.
inline bool refuses(const SystemLoad& system, const std::wstring& accessForm, ErrorCode& error) {
    return system.refuse != nullptr && system.refuse(accessForm, error);
}

namespace frame {

using detail::DiagnosticLevel;
using detail::DiagnosticLogger;
using detail::RecordWriter;

// The trace of a call whose first read of the mask opened it: the scope, then the Input record
// if its level is on. `NoThrow` for unload, which runs in destructors and must give the library
// back whatever the tracing does.
template <bool NoThrow>
class OpenTrace {
public:
    OpenTrace(DiagnosticLogger& logger, const TraceSite& site) noexcept(NoThrow) : m_logger(logger) {
        if constexpr (NoThrow) {
            try {
                m_scope.emplace(logger, site.signature, site.file, site.line);
            } catch (...) {
            }
        } else {
            m_scope.emplace(logger, site.signature, site.file, site.line);
        }
    }

    template <class Write>
    void input(const Write& write) const noexcept(NoThrow) {
        if (detail::isLevelEnabled(m_logger, DiagnosticLevel::Input)) {
            if constexpr (NoThrow) {
                detail::emitEnabledRecordNoThrow(m_logger, DiagnosticLevel::Input, write);
            } else {
                detail::emitEnabledRecord(m_logger, DiagnosticLevel::Input, write);
            }
        }
    }

private:
    DiagnosticLogger& m_logger;
    std::optional<detail::FunctionTrace> m_scope;
};

// The trace of a call that opened with no record: exactly what the open trace does with that
// mask, since nothing runs between its two tests, and nothing kept across the system call.
class NoTrace {
public:
    NoTrace(DiagnosticLogger& /*logger*/, const TraceSite& /*site*/) noexcept {}

    template <class Write>
    void input(const Write& /*write*/) const noexcept {}
};

// Records written once the system has acted go out without throwing: a failing sink or
// allocation must not turn a library that was loaded or found into an exception, and so a lost
// handle, nor keep a library from being given back. Each tests its level anew: the system call
// ran the library's own code, which may have changed the mask.
inline void writeLoadOutput(DiagnosticLogger& logger, const ErrorCode& error, void* handle) noexcept {
    if (BOOST_UNLIKELY(detail::isLevelEnabled(logger, DiagnosticLevel::Output))) {
        detail::emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, handle](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " handle=", static_cast<const void*>(handle));
        });
    }
}

inline void writeFindOutput(DiagnosticLogger& logger, const ErrorCode& error, void* address) noexcept {
    if (BOOST_UNLIKELY(detail::isLevelEnabled(logger, DiagnosticLevel::Output))) {
        detail::emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, address](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " address=", static_cast<const void*>(address));
        });
    }
}

inline void writeUnloadOutput(DiagnosticLogger& logger, const ErrorCode& error) noexcept {
    if (BOOST_UNLIKELY(detail::isLevelEnabled(logger, DiagnosticLevel::Output))) {
        detail::emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error](RecordWriter& record) {
            record(" error=", static_cast<bool>(error));
        });
    }
}

// The native text is handed over to the access form, which reuses its buffer when the text
// needs no change; the access form goes before the last error is read (freeing memory leaves
// it alone).
template <class System>
void* loadLibrary(const std::u16string& text, const System& system, ErrorCode& error) {
    if (detail::containsNul(text.data(), text.size())) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
        return nullptr;
    }
    HMODULE handle = nullptr;
    {
        const std::wstring accessForm =
            fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
        if (refuses(system, accessForm, error)) {
            return nullptr;
        }
        handle = system.call(accessForm.c_str());
    }
    if (handle == nullptr) {
        captureLastError(error, text);
    }
    return handle;
}

template <class Trace, class System = SystemLoad>
BOOST_FORCEINLINE void* load(DiagnosticLogger& logger, const TraceSite& site, const Path& libraryPath, ErrorCode& error,
                             const System& system) {
    const Trace trace(logger, site);
    const std::u16string& text = libraryPath.text();
    trace.input([&text](RecordWriter& record) { record(" libraryPath=", text); });
    void* const handle = loadLibrary(text, system, error);
    writeLoadOutput(logger, error, handle);
    return handle;
}

// The ends of a look-up other than a found symbol with the Output level off, out of line so
// that the look-up keeps only the logger and the record across the system call. `refusal` is
// the code for a look-up the system must not see, 0 for one it answered.
KX_TRACE_COLD BOOST_NOINLINE inline void* endFind(DiagnosticLogger& logger, void* address, DWORD refusal,
                                                  ErrorCode& error) {
    if (refusal != 0) {
        failWith(refusal, error);
    } else if (address == nullptr) {
        captureLastError(error);
    }
    writeFindOutput(logger, error, address);
    return address;
}

template <class Trace>
BOOST_FORCEINLINE void* find(DiagnosticLogger& logger, const TraceSite& site, void* library, const std::string& name,
                             ErrorCode& error) {
    const Trace trace(logger, site);
    trace.input([&library, &name](RecordWriter& record) {
        record(" library=", static_cast<const void*>(library), " name=", name);
    });
    if (BOOST_UNLIKELY(library == nullptr)) {
        // A null module means the executable itself: a failed load would find its symbols.
        return endFind(logger, nullptr, ERROR_INVALID_HANDLE, error);
    }
    if (BOOST_UNLIKELY(detail::containsNul(name.data(), name.size()))) {
        // No export has a NUL in its name; the system would look up the part before it.
        return endFind(logger, nullptr, ERROR_PROC_NOT_FOUND, error);
    }
    void* const address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
    if (BOOST_LIKELY(address != nullptr) && !detail::isLevelEnabled(logger, DiagnosticLevel::Output)) {
        return address;
    }
    return endFind(logger, address, 0, error);
}

// The ends of a look-up by ordinal other than a found symbol with the Output level off. Every
// failure's text is led by the ordinal, which the system's own text does not name.
KX_TRACE_COLD BOOST_NOINLINE inline void* endFindOrdinal(DiagnosticLogger& logger, void* address, Ordinal ordinal,
                                                         DWORD refusal, ErrorCode& error) {
    if (refusal != 0 || address == nullptr) {
        if (refusal == ERROR_PROC_NOT_FOUND) {
            failWith(refusal, detail::ordinalOutOfRange, error);
        } else if (refusal != 0) {
            failWith(refusal, error);
        } else {
            captureLastError(error);
        }
        error.assign(error.value(), ordinal.text() + ": " + error.message());
    }
    writeFindOutput(logger, error, address);
    return address;
}

// A look-up by ordinal, traced as one by name with "#n" where the name goes. The system gets the
// number itself, as MAKEINTRESOURCEA makes it; only a value that fits in 16 bits and is not 0 is one.
template <class Trace>
BOOST_FORCEINLINE void* findOrdinal(DiagnosticLogger& logger, const TraceSite& site, void* library, Ordinal ordinal,
                                    ErrorCode& error) {
    const Trace trace(logger, site);
    trace.input([&library, ordinal](RecordWriter& record) {
        record(" library=", static_cast<const void*>(library), " name=", ordinal.text());
    });
    if (BOOST_UNLIKELY(library == nullptr)) {
        // A null module means the executable itself, as for a name.
        return endFindOrdinal(logger, nullptr, ordinal, ERROR_INVALID_HANDLE, error);
    }
    if (BOOST_UNLIKELY(!ordinal.inRange())) {
        return endFindOrdinal(logger, nullptr, ordinal, ERROR_PROC_NOT_FOUND, error);
    }
    // The system's convention: the ordinal travels as the value of a pointer.
    LPCSTR const number = MAKEINTRESOURCEA(ordinal.value()); // NOLINT(performance-no-int-to-ptr)
    void* const address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), number));
    if (BOOST_LIKELY(address != nullptr) && !detail::isLevelEnabled(logger, DiagnosticLevel::Output)) {
        return address;
    }
    return endFindOrdinal(logger, address, ordinal, 0, error);
}

inline void freeLibrary(void* library, ErrorCode& error) noexcept {
    if (FreeLibrary(static_cast<HMODULE>(library)) == 0) {
        const DWORD code = GetLastError();
        try {
            error.assign(static_cast<int>(code), systemMessage(code));
        } catch (...) {
            // No memory for the text: the code alone still tells the caller what failed.
            error.assign(static_cast<int>(code), std::string());
        }
    }
}

template <class Trace>
BOOST_FORCEINLINE void unload(DiagnosticLogger& logger, const TraceSite& site, void* library,
                              ErrorCode& error) noexcept {
    const Trace trace(logger, site);
    trace.input([library](RecordWriter& record) { record(" library=", static_cast<const void*>(library)); });
    freeLibrary(library, error);
    writeUnloadOutput(logger, error);
}

// What every call does first: one read of the mask decides whether the call opens with any
// record (the trace scope's entry or the Input record). The Output record, after the system has
// acted, reads the mask anew in either frame. So the call with tracing off keeps no trace scope
// and no lambda, and calls nothing of the logging code.
inline bool opensTraced(const DiagnosticLogger& logger) noexcept {
    return detail::isLevelEnabled(logger, DiagnosticLevel::Trace | DiagnosticLevel::Input);
}

// The open frame, out of line and marked cold, so that the call with tracing off keeps its
// registers for the system call.
template <auto Frame, class... Args>
KX_TRACE_COLD BOOST_NOINLINE auto traced(Args&&... args) noexcept(noexcept(Frame(std::forward<Args>(args)...))) {
    return Frame(std::forward<Args>(args)...);
}

} // namespace frame

} // namespace storage::sharedlib::windows

#pragma once

// The frame every loader of the library runs its calls in: the trace scope, the Input record,
// the mends that keep input the system would misread away from it, the system call, the error
// capture and the Output record. A loader brings its logger, its trace sites and, for load, how
// it asks the system.

#include "NulScan.h"
#include "SystemError.h"
#include <diagnostics/FunctionTrace.h>
#include <diagnostics/Record.h>

#include <storage/sharedlib/ErrorCode.h>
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

namespace frame {

using detail::DiagnosticLevel;
using detail::emitEnabledRecord;
using detail::emitEnabledRecordNoThrow;
using detail::isLevelEnabled;
using detail::RecordWriter;

// The native text is handed over to the access form, which reuses its buffer when the text
// needs no change; the access form goes before the last error is read (freeing memory leaves
// it alone).
inline void* loadLibrary(const std::u16string& text, const SystemLoad& system, ErrorCode& error) {
    HMODULE handle = nullptr;
    {
        const std::wstring accessForm =
            fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
        if (system.refuse != nullptr && system.refuse(accessForm, error)) {
            return nullptr;
        }
        handle = system.call(accessForm.c_str());
    }
    if (handle == nullptr) {
        captureLastError(error, text);
    }
    return handle;
}

// The native steps of each operation, with the mends that keep input the system would
// misread away from it; the same whether the call is traced or not.
inline void* loadChecked(const std::u16string& text, const SystemLoad& system, ErrorCode& error) {
    if (containsNul(text.data(), text.size())) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
        return nullptr;
    }
    return loadLibrary(text, system, error);
}

inline void* findChecked(void* library, const std::string& name, ErrorCode& error) {
    if (BOOST_UNLIKELY(library == nullptr)) {
        // A null module means the executable itself: a failed load would find its symbols.
        failWith(ERROR_INVALID_HANDLE, error);
        return nullptr;
    }
    if (BOOST_UNLIKELY(containsNul(name.data(), name.size()))) {
        // No export has a NUL in its name; the system would look up the part before it.
        failWith(ERROR_PROC_NOT_FOUND, error);
        return nullptr;
    }
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
    if (BOOST_UNLIKELY(address == nullptr)) {
        captureLastError(error);
    }
    return address;
}

inline void unloadChecked(void* library, ErrorCode& error) noexcept {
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

// Records written once the system has acted, and all of unload's, go out without throwing:
// a failing sink or allocation must not turn a library that was loaded or found into an
// exception, and so a lost handle, nor keep a library from being given back.
inline void writeLoadOutput(detail::DiagnosticLogger& logger, const ErrorCode& error, void* handle) noexcept {
    emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, handle](RecordWriter& record) {
        record(" error=", static_cast<bool>(error), " handle=", static_cast<const void*>(handle));
    });
}

inline void writeFindOutput(detail::DiagnosticLogger& logger, const ErrorCode& error, void* address) noexcept {
    emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, address](RecordWriter& record) {
        record(" error=", static_cast<bool>(error), " address=", static_cast<const void*>(address));
    });
}

inline void writeUnloadOutput(detail::DiagnosticLogger& logger, const ErrorCode& error) noexcept {
    emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output,
                             [&error](RecordWriter& record) { record(" error=", static_cast<bool>(error)); });
}

// The whole frame, for a call that found the trace scope's level or the Input level enabled:
// each record tests its level inline, reading the mask anew, before any value is computed.
KX_TRACE_COLD BOOST_NOINLINE inline void* tracedLoad(detail::DiagnosticLogger& logger, const TraceSite& site,
                                                     const Path& libraryPath, ErrorCode& error,
                                                     const SystemLoad& system) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    const std::u16string& text = libraryPath.text();
    if (isLevelEnabled(logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(logger, DiagnosticLevel::Input,
                          [&text](RecordWriter& record) { record(" libraryPath=", text); });
    }
    void* const handle = loadChecked(text, system, error);
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        writeLoadOutput(logger, error, handle);
    }
    return handle;
}

KX_TRACE_COLD BOOST_NOINLINE inline void* tracedFind(detail::DiagnosticLogger& logger, const TraceSite& site,
                                                     void* library, const std::string& name, ErrorCode& error) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    if (isLevelEnabled(logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(logger, DiagnosticLevel::Input, [&library, &name](RecordWriter& record) {
            record(" library=", static_cast<const void*>(library), " name=", name);
        });
    }
    void* const address = findChecked(library, name, error);
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        writeFindOutput(logger, error, address);
    }
    return address;
}

KX_TRACE_COLD BOOST_NOINLINE inline void tracedUnload(detail::DiagnosticLogger& logger, const TraceSite& site,
                                                      void* library, ErrorCode& error) noexcept {
    // Runs in destructors and must never throw, and the library must be given back even
    // when tracing fails, so nothing of the tracing may stop it.
    std::optional<detail::FunctionTrace> trace;
    try {
        trace.emplace(logger, site.signature, site.file, site.line);
    } catch (...) {
    }
    if (isLevelEnabled(logger, DiagnosticLevel::Input)) {
        emitEnabledRecordNoThrow(logger, DiagnosticLevel::Input, [library](RecordWriter& record) {
            record(" library=", static_cast<const void*>(library));
        });
    }
    unloadChecked(library, error);
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        writeUnloadOutput(logger, error);
    }
}

// What every operation does first: one read of the mask decides whether the call opens with
// any record (the trace scope's entry or the Input record). If not, the scope is inert and the
// Input record is not written: exactly what the traced frame does with that mask, since
// nothing runs between its two tests. The Output record, after the system has acted (and run
// the library's own code, which may change the mask), still reads the mask anew. So the call
// with tracing off keeps no trace scope and no lambda, and calls nothing of the logging code.
inline bool opensTraced(const detail::DiagnosticLogger& logger) noexcept {
    return isLevelEnabled(logger, DiagnosticLevel::Trace | DiagnosticLevel::Input);
}

inline void* load(detail::DiagnosticLogger& logger, const TraceSite& site, const Path& libraryPath, ErrorCode& error,
                  const SystemLoad& system) {
    if (BOOST_UNLIKELY(opensTraced(logger))) {
        return tracedLoad(logger, site, libraryPath, error, system);
    }
    void* const handle = loadChecked(libraryPath.text(), system, error);
    if (BOOST_UNLIKELY(isLevelEnabled(logger, DiagnosticLevel::Output))) {
        writeLoadOutput(logger, error, handle);
    }
    return handle;
}

// The ends of an untraced look-up that are not a found symbol with the Output level off, out
// of line so that the look-up keeps only the logger and the record across the system call.
// The Output record still has its own test: made here, it is the last read of the mask before
// the record, as in the traced frame, whatever the caller's test found.
KX_TRACE_COLD BOOST_NOINLINE inline void* endFind(detail::DiagnosticLogger& logger, void* address, ErrorCode& error) {
    if (address == nullptr) {
        captureLastError(error);
    }
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        writeFindOutput(logger, error, address);
    }
    return address;
}

KX_TRACE_COLD BOOST_NOINLINE inline void* refuseFind(detail::DiagnosticLogger& logger, void* library,
                                                     const std::string& name, ErrorCode& error) {
    return endFind(logger, findChecked(library, name, error), error);
}

// A function of its own, entered by a jump once the mask said no record opens the call, so that
// its frame holds only what outlives the system call.
BOOST_FORCEINLINE void* untracedFind(detail::DiagnosticLogger& logger, void* library, const std::string& name,
                                     ErrorCode& error) {
    if (BOOST_UNLIKELY(library == nullptr || containsNul(name.data(), name.size()))) {
        return refuseFind(logger, library, name, error);
    }
    void* const address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
    if (BOOST_LIKELY(address != nullptr) && !isLevelEnabled(logger, DiagnosticLevel::Output)) {
        return address;
    }
    return endFind(logger, address, error);
}

inline void* find(detail::DiagnosticLogger& logger, const TraceSite& site, void* library, const std::string& name,
                  ErrorCode& error) {
    if (BOOST_UNLIKELY(opensTraced(logger))) {
        return tracedFind(logger, site, library, name, error);
    }
    return untracedFind(logger, library, name, error);
}

inline void unload(detail::DiagnosticLogger& logger, const TraceSite& site, void* library, ErrorCode& error) noexcept {
    if (BOOST_UNLIKELY(opensTraced(logger))) {
        tracedUnload(logger, site, library, error);
        return;
    }
    unloadChecked(library, error);
    if (BOOST_UNLIKELY(isLevelEnabled(logger, DiagnosticLevel::Output))) {
        writeUnloadOutput(logger, error);
    }
}

} // namespace frame

} // namespace storage::sharedlib::windows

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

// The native text is a temporary of the first statement, gone before the call; the access
// form goes before the last error is read (freeing memory leaves it alone).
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

// Each record tests its level inline, reading the mask anew, before any value is computed.
// Records written once the system has acted, and all of unload's, go out without throwing:
// a failing sink or allocation must not turn a library that was loaded or found into an
// exception, and so a lost handle, nor keep a library from being given back.
inline void* tracedLoad(detail::DiagnosticLogger& logger, const TraceSite& site, const Path& libraryPath,
                        ErrorCode& error, const SystemLoad& system) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    const std::u16string& text = libraryPath.text();
    if (isLevelEnabled(logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(logger, DiagnosticLevel::Input,
                          [&text](RecordWriter& record) { record(" libraryPath=", text); });
    }
    void* handle = nullptr;
    if (containsNul(text.data(), text.size())) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
    } else {
        handle = loadLibrary(text, system, error);
    }
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, handle](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " handle=", static_cast<const void*>(handle));
        });
    }
    return handle;
}

inline void* tracedFind(detail::DiagnosticLogger& logger, const TraceSite& site, void* library, const std::string& name,
                        ErrorCode& error) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    if (isLevelEnabled(logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(logger, DiagnosticLevel::Input, [&library, &name](RecordWriter& record) {
            record(" library=", static_cast<const void*>(library), " name=", name);
        });
    }
    void* address = nullptr;
    if (library == nullptr) {
        // A null module means the executable itself: a failed load would find its symbols.
        failWith(ERROR_INVALID_HANDLE, error);
    } else if (containsNul(name.data(), name.size())) {
        // No export has a NUL in its name; the system would look up the part before it.
        failWith(ERROR_PROC_NOT_FOUND, error);
    } else {
        address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
        if (address == nullptr) {
            captureLastError(error);
        }
    }
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output, [&error, address](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " address=", static_cast<const void*>(address));
        });
    }
    return address;
}

inline void tracedUnload(detail::DiagnosticLogger& logger, const TraceSite& site, void* library, ErrorCode& error) {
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
    if (FreeLibrary(static_cast<HMODULE>(library)) == 0) {
        const DWORD code = GetLastError();
        try {
            error.assign(static_cast<int>(code), systemMessage(code));
        } catch (...) {
            // No memory for the text: the code alone still tells the caller what failed.
            error.assign(static_cast<int>(code), std::string());
        }
    }
    if (isLevelEnabled(logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(logger, DiagnosticLevel::Output,
                                 [&error](RecordWriter& record) { record(" error=", static_cast<bool>(error)); });
    }
}

} // namespace frame

} // namespace storage::sharedlib::windows

#pragma once

// The frame every loader of the library runs its calls in: the trace scope, the Input record,
// the mends that keep input the system would misread away from it, the system call, the error
// capture and the Output record. A loader brings its logger, its trace sites and, for load, how
// it asks the system.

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
using detail::emitRecord;

// Both texts are released before the last error is read; freeing memory leaves it alone.
inline void* loadLibrary(const std::u16string& text, const SystemLoad& system, ErrorCode& error) {
    HMODULE handle = nullptr;
    {
        std::wstring accessForm;
        {
            const std::wstring native = fl::filesystem::detail::to_filesystem(text);
            accessForm = fl::filesystem::detail::make_access_form(native);
        }
        if (system.refuse != nullptr && system.refuse(accessForm, error)) {
            return nullptr;
        }
        handle = system.call(accessForm.c_str());
    }
    if (handle == nullptr) {
        captureLastError(error);
    }
    return handle;
}

// For records written once the system has acted, and for all of unload's: a failing sink
// or allocation must not turn a library that was loaded or found into an exception, and so
// a lost handle, nor keep a library from being given back.
template <class... Values>
void emitNoThrow(detail::DiagnosticLogger& logger, int level, const Values&... values) noexcept {
    try {
        emitRecord(logger, level, values...);
    } catch (...) {
    }
}

inline void* tracedLoad(detail::DiagnosticLogger& logger, const TraceSite& site, const Path& libraryPath,
                        ErrorCode& error, const SystemLoad& system) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    const std::u16string& text = libraryPath.text();
    emitRecord(logger, DiagnosticLevel::Input, " libraryPath=", text);
    void* handle = nullptr;
    if (text.find(u'\0') != std::u16string::npos) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
    } else {
        handle = loadLibrary(text, system, error);
    }
    emitNoThrow(logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error),
                " handle=", static_cast<const void*>(handle));
    return handle;
}

inline void* tracedFind(detail::DiagnosticLogger& logger, const TraceSite& site, void* library, const std::string& name,
                        ErrorCode& error) {
    const detail::FunctionTrace trace(logger, site.signature, site.file, site.line);
    emitRecord(logger, DiagnosticLevel::Input, " library=", static_cast<const void*>(library), " name=", name);
    void* address = nullptr;
    if (library == nullptr) {
        // A null module means the executable itself: a failed load would find its symbols.
        failWith(ERROR_INVALID_HANDLE, error);
    } else if (std::char_traits<char>::find(name.data(), name.size(), '\0') != nullptr) {
        // No export has a NUL in its name; the system would look up the part before it.
        failWith(ERROR_PROC_NOT_FOUND, error);
    } else {
        address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
        if (address == nullptr) {
            captureLastError(error);
        }
    }
    emitNoThrow(logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error),
                " address=", static_cast<const void*>(address));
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
    emitNoThrow(logger, DiagnosticLevel::Input, " library=", static_cast<const void*>(library));
    if (FreeLibrary(static_cast<HMODULE>(library)) == 0) {
        const DWORD code = GetLastError();
        try {
            error = ErrorCode(static_cast<int>(code), systemMessage(code));
        } catch (...) {
            // No memory for the text: the code alone still tells the caller what failed.
            error = ErrorCode(static_cast<int>(code), std::string());
        }
    }
    emitNoThrow(logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error));
}

} // namespace frame

} // namespace storage::sharedlib::windows

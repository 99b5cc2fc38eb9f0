#include "DynamicLoaderImpl.h"

#include "SystemError.h"
#include <diagnostics/FunctionTrace.h>
#include <diagnostics/Record.h>

#include <storage/sharedlib/Loaders.h>

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <optional>
#include <string>
#include <string_view>

namespace storage::sharedlib::windows {

namespace {

using detail::DiagnosticLevel;
using detail::emitRecord;

constexpr const char* channelName = dynamicLoaderImplChannel;
constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/DynamicLoaderImpl";

// Fixed texts and line numbers, not the compiler's or this file's: log readers match them, so they never follow the
// code.
constexpr std::string_view loadSignature =
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const";
constexpr int loadLine = 104;

constexpr std::string_view findSignature =
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int findLine = 123;

constexpr std::string_view unloadSignature =
    "void __cdecl storage::sharedlib::windows::DynamicLoaderImpl::unload(void *,class storage::sharedlib::ErrorCode "
    "&) const";
constexpr int unloadLine = 140;

// Both texts are released before the call, so nothing runs between the call and the
// read of its last error.
HMODULE loadLibrary(const std::u16string& text) {
    std::wstring accessForm;
    {
        const std::wstring native = fl::filesystem::detail::to_filesystem(text);
        accessForm = fl::filesystem::detail::make_access_form(native);
    }
    return LoadLibraryW(accessForm.c_str());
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

} // namespace

DynamicLoaderImpl::DynamicLoaderImpl() : m_logger(std::string(channelName)) {}

DynamicLoaderImpl::~DynamicLoaderImpl() = default;

void* DynamicLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    const detail::FunctionTrace trace(m_logger, loadSignature, sourceFile, loadLine);
    const std::u16string& text = libraryPath.text();
    emitRecord(m_logger, DiagnosticLevel::Input, " libraryPath=", text);
    void* handle = nullptr;
    if (text.find(u'\0') != std::u16string::npos) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
    } else {
        handle = loadLibrary(text);
        if (handle == nullptr) {
            captureLastError(error, text);
        }
    }
    emitNoThrow(m_logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error),
                " handle=", static_cast<const void*>(handle));
    return handle;
}

void* DynamicLoaderImpl::find(void* library, const std::string& name, ErrorCode& error) const {
    const detail::FunctionTrace trace(m_logger, findSignature, sourceFile, findLine);
    emitRecord(m_logger, DiagnosticLevel::Input, " library=", static_cast<const void*>(library), " name=", name);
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
    emitNoThrow(m_logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error),
                " address=", static_cast<const void*>(address));
    return address;
}

void DynamicLoaderImpl::unload(void* library, ErrorCode& error) const {
    // Runs in destructors and must never throw, and the library must be given back even
    // when tracing fails, so nothing of the tracing may stop it.
    std::optional<detail::FunctionTrace> trace;
    try {
        trace.emplace(m_logger, unloadSignature, sourceFile, unloadLine);
    } catch (...) {
    }
    emitNoThrow(m_logger, DiagnosticLevel::Input, " library=", static_cast<const void*>(library));
    if (FreeLibrary(static_cast<HMODULE>(library)) == 0) {
        const DWORD code = GetLastError();
        try {
            error = ErrorCode(static_cast<int>(code), systemMessage(code));
        } catch (...) {
            // No memory for the text: the code alone still tells the caller what failed.
            error = ErrorCode(static_cast<int>(code), std::string());
        }
    }
    emitNoThrow(m_logger, DiagnosticLevel::Output, " error=", static_cast<bool>(error));
}

} // namespace storage::sharedlib::windows

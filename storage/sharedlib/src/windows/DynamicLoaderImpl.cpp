#include "DynamicLoaderImpl.h"

#include "SystemError.h"
#include <diagnostics/FunctionTrace.h>
#include <diagnostics/Record.h>

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace storage::sharedlib::windows {

namespace {

using detail::DiagnosticLevel;
using detail::emitEnabledRecord;
using detail::emitEnabledRecordNoThrow;
using detail::isLevelEnabled;
using detail::RecordWriter;

constexpr const char* channelName = "storage::sharedlib::windows::DynamicLoaderImpl";
constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/DynamicLoaderImpl";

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

// The native text is a temporary of the first statement, gone before the call; the access
// form goes before the caller reads the call's last error.
HMODULE loadLibrary(const std::u16string& text) {
    const std::wstring accessForm =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
    return LoadLibraryW(accessForm.c_str());
}

// Non-zero exactly when one of the units packed into `word` is zero: a borrow only runs on
// from a unit that is zero.
template <class Char, class Word>
constexpr Word zeroUnits(Word word) noexcept {
    constexpr Word lowBits = static_cast<Word>(~Word(0) / static_cast<Word>((1ULL << (8 * sizeof(Char))) - 1));
    constexpr Word highBits = static_cast<Word>(lowBits << (8 * sizeof(Char) - 1));
    return static_cast<Word>((word - lowBits) & ~word & highBits);
}

template <class Word>
Word wordAt(const unsigned char* bytes, std::size_t at) noexcept {
    Word word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    return word;
}

// Short texts (names) a word at a time, the last word overlapping the first, so that they
// cost a few instructions and no call; longer ones (paths) without a branch per character.
template <class Char>
bool containsNul(const Char* text, std::size_t size) noexcept {
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = size * sizeof(Char);
    if (length < sizeof(std::uint32_t)) {
        for (std::size_t i = 0; i < size; ++i) {
            if (text[i] == Char()) {
                return true;
            }
        }
        return false;
    }
    if (length <= sizeof(std::uint64_t)) {
        using Word = std::uint32_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    if (length <= 2 * sizeof(std::uint64_t)) {
        using Word = std::uint64_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    // No early exit: the compiler takes this in vector-wide steps.
    std::make_unsigned_t<Char> zero = 0;
    for (std::size_t i = 0; i < size; ++i) {
        zero |= static_cast<std::make_unsigned_t<Char>>(text[i] == Char());
    }
    return zero != 0;
}

} // namespace

DynamicLoaderImpl::DynamicLoaderImpl() : m_logger(std::string(channelName)) {}

DynamicLoaderImpl::~DynamicLoaderImpl() = default;

void* DynamicLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    const detail::FunctionTrace trace(m_logger, loadSignature, sourceFile, loadLine);
    const std::u16string& text = libraryPath.text();
    if (isLevelEnabled(m_logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(m_logger, DiagnosticLevel::Input,
                          [&text](RecordWriter& record) { record(" libraryPath=", text); });
    }
    void* handle = nullptr;
    if (containsNul(text.data(), text.size())) {
        // The system would stop reading at the NUL and open some other file.
        failWith(ERROR_INVALID_NAME, error);
    } else {
        handle = loadLibrary(text);
        if (handle == nullptr) {
            captureLastError(error);
        }
    }
    // Written once the system has acted: a failing trace must not turn a loaded library into a lost handle.
    if (isLevelEnabled(m_logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(m_logger, DiagnosticLevel::Output, [&error, handle](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " handle=", static_cast<const void*>(handle));
        });
    }
    return handle;
}

void* DynamicLoaderImpl::find(void* library, const std::string& name, ErrorCode& error) const {
    const detail::FunctionTrace trace(m_logger, findSignature, sourceFile, findLine);
    if (isLevelEnabled(m_logger, DiagnosticLevel::Input)) {
        emitEnabledRecord(m_logger, DiagnosticLevel::Input, [&library, &name](RecordWriter& record) {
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
    if (isLevelEnabled(m_logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(m_logger, DiagnosticLevel::Output, [&error, address](RecordWriter& record) {
            record(" error=", static_cast<bool>(error), " address=", static_cast<const void*>(address));
        });
    }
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
    if (isLevelEnabled(m_logger, DiagnosticLevel::Input)) {
        emitEnabledRecordNoThrow(m_logger, DiagnosticLevel::Input, [library](RecordWriter& record) {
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
    if (isLevelEnabled(m_logger, DiagnosticLevel::Output)) {
        emitEnabledRecordNoThrow(m_logger, DiagnosticLevel::Output,
                                 [&error](RecordWriter& record) { record(" error=", static_cast<bool>(error)); });
    }
}

} // namespace storage::sharedlib::windows

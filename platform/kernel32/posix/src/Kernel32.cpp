#include <kernel32/Kernel32.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

constexpr std::size_t kReasonCapacity = 2048;

// Trivially destructible on purpose: a library destructor that runs during exit, after this
// thread's C++ thread_local objects are gone, may still fail a call and record why.
struct ThreadState {
    DWORD lastError;
    DWORD reasonCode;
    std::size_t reasonLength;
    char reason[kReasonCapacity];
};

thread_local ThreadState tls;

void setCodeOnly(DWORD code) noexcept { tls.lastError = code; }

// Long reasons lose their middle, so both the file name and the linker's verdict survive.
void remember(DWORD code, std::initializer_list<std::string_view> parts) noexcept {
    tls.lastError = code;
    tls.reasonCode = code;
    std::size_t total = 0;
    for (std::string_view part : parts) {
        total += part.size();
    }
    auto byteAt = [&parts](std::size_t index) {
        for (std::string_view part : parts) {
            if (index < part.size()) {
                return part[index];
            }
            index -= part.size();
        }
        return '\0';
    };
    auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; };
    std::size_t out = 0;
    if (total <= kReasonCapacity) {
        for (std::size_t i = 0; i < total; ++i) {
            tls.reason[out++] = byteAt(i);
        }
    } else {
        constexpr std::string_view marker = " ... ";
        constexpr std::size_t keep = kReasonCapacity - marker.size();
        std::size_t headEnd = keep / 2;
        while (headEnd > 0 && isContinuation(byteAt(headEnd))) {
            --headEnd;
        }
        std::size_t tailBegin = total - (keep - keep / 2);
        while (tailBegin < total && isContinuation(byteAt(tailBegin))) {
            ++tailBegin;
        }
        for (std::size_t i = 0; i < headEnd; ++i) {
            tls.reason[out++] = byteAt(i);
        }
        for (char c : marker) {
            tls.reason[out++] = c;
        }
        for (std::size_t i = tailBegin; i < total; ++i) {
            tls.reason[out++] = byteAt(i);
        }
    }
    tls.reasonLength = out;
}

void rememberCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        remember(ERROR_NOT_ENOUGH_MEMORY, {"out of memory"});
    } catch (const std::exception& e) {
        remember(ERROR_INTERNAL_ERROR, {e.what()});
    } catch (...) {
        remember(ERROR_INTERNAL_ERROR, {"unknown exception"});
    }
}

std::string_view dlerrorText(const char* fallback) noexcept {
    const char* text = dlerror();
    return text != nullptr ? std::string_view(text) : std::string_view(fallback);
}

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

// Each handle holds exactly one reference of the dynamic linker, whatever its count here, so the
// last release on whichever path (FreeLibrary or a finished lookup) is the one that unloads.
// The mutex is a leaf: no dl* call ever runs under it, since the dynamic linker holds its own lock
// while running constructors and destructors, which may call back into these functions.
struct Registry {
    std::mutex mutex;
    std::map<void*, std::size_t> counts;
    // The texts each held handle was opened by; dlopen would find the handle by this same name.
    std::map<std::string, void*, std::less<>> byPath;

    void* acquirePath(const std::string& path) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = byPath.find(path);
        if (found == byPath.end()) {
            return nullptr;
        }
        ++counts.find(found->second)->second;
        return found->second;
    }

    // Returns true when the handle was already recorded, so the caller's extra reference must go.
    // The path goes in under the same lock as the count, so no path ever names an uncounted handle.
    bool add(void* handle, std::string_view path) {
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, inserted] = counts.try_emplace(handle, 0);
        ++it->second;
        if (!path.empty()) {
            try {
                byPath.try_emplace(std::string(path), handle);
            } catch (...) {
                // Only a shortcut: without it the next load opens the file again.
            }
        }
        return !inserted;
    }

    bool acquire(void* handle) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = counts.find(handle);
        if (it == counts.end()) {
            return false;
        }
        ++it->second;
        return true;
    }

    enum class Release { Unknown, Kept, Last };

    // On Last the entry is gone and the caller owes the dynamic linker its dlclose.
    Release release(void* handle) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = counts.find(handle);
        if (it == counts.end()) {
            return Release::Unknown;
        }
        if (--it->second != 0) {
            return Release::Kept;
        }
        counts.erase(it);
        for (auto entry = byPath.begin(); entry != byPath.end();) {
            entry = entry->second == handle ? byPath.erase(entry) : std::next(entry);
        }
        return Release::Last;
    }
};

// Never destroyed: libraries still loaded at exit may free each other from their destructors.
Registry& registry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const instance = ::new (static_cast<void*>(storage)) Registry();
    return *instance;
}

// Windows' loader lock: every map and unmap, with the image's constructors and destructors, runs
// under it, so whatever one unload's destructors did is visibly done before a later load of the
// same image. The dynamic linker orders them too, but with a lock that thread checkers cannot see.
// Recursive, since those constructors and destructors may load and free libraries themselves.
// Never destroyed, for the same reason as the registry.
std::recursive_mutex& loaderLock() {
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    static std::recursive_mutex* const instance = ::new (static_cast<void*>(storage)) std::recursive_mutex();
    return *instance;
}

int lockedClose(void* handle) noexcept {
    const std::lock_guard<std::recursive_mutex> lock(loaderLock());
    return dlclose(handle);
}

void rememberUnknownHandle(const void* handle) noexcept {
    char text[128];
    std::snprintf(text, sizeof text, "handle %p was not returned by LoadLibraryW or has already been freed", handle);
    remember(ERROR_MOD_NOT_FOUND, {text});
}

// Returns the index of the first character that is not a Unicode scalar value, or npos.
std::size_t toUtf8(const wchar_t* text, std::string& out) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; text[i] != L'\0'; ++i) {
        auto cp = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        bytes += cp < 0x80U ? 1 : cp < 0x800U ? 2 : cp < 0x10000U ? 3 : 4;
    }
    out.reserve(bytes);
    for (std::size_t i = 0; text[i] != L'\0'; ++i) {
        auto cp = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if (cp > 0x10FFFFU || (cp >= 0xD800U && cp <= 0xDFFFU)) {
            return i;
        }
        if (cp < 0x80U) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800U) {
            out.push_back(static_cast<char>(0xC0U | (cp >> 6)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        } else if (cp < 0x10000U) {
            out.push_back(static_cast<char>(0xE0U | (cp >> 12)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        } else {
            out.push_back(static_cast<char>(0xF0U | (cp >> 18)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 12) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        }
    }
    return std::string::npos;
}

#if defined(__x86_64__)
constexpr int kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kHostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kHostMachine = EM_386;
#elif defined(__arm__)
constexpr int kHostMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kHostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kHostMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kHostMachine = EM_S390;
#else
constexpr int kHostMachine = -1;
#endif

constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

enum class Image { Unchecked, NotElf, Foreign, Truncated, Plausible };

struct FileFacts {
    int openError = 0;
    bool directory = false;
    // A FIFO, socket or device: no image, and dlopen may block opening it.
    bool special = false;
    Image image = Image::Unchecked;
    int machine = 0;
    std::uint64_t size = 0;
    std::uint64_t needed = 0;
};

bool readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) noexcept {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd, bytes, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The dynamic linker maps segments without checking them against the file's size, and touching a
// page past the end of the file raises SIGBUS, so a truncated image has to be caught beforehand.
void inspectImage(int fd, FileFacts& facts) noexcept {
    // One read takes the header and, in any ordinary image, the whole program header table.
    alignas(ElfW(Ehdr)) unsigned char head[4096];
    const std::size_t headLength = facts.size < sizeof head ? static_cast<std::size_t>(facts.size) : sizeof head;
    ElfW(Ehdr) header;
    if (facts.size < sizeof header || !readAt(fd, head, headLength, 0)) {
        facts.image = Image::NotElf;
        return;
    }
    std::memcpy(&header, head, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        facts.image = Image::NotElf;
        return;
    }
    facts.machine = header.e_machine;
    if (header.e_ident[EI_CLASS] != kHostClass || header.e_ident[EI_DATA] != kHostData ||
        (kHostMachine >= 0 && header.e_machine != kHostMachine)) {
        facts.image = Image::Foreign;
        return;
    }
    facts.image = Image::Plausible;
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == PN_XNUM) {
        return;
    }
    std::uint64_t tableEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (tableEnd > facts.size) {
        facts.image = Image::Truncated;
        facts.needed = tableEnd;
        return;
    }
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        const std::uint64_t offset = header.e_phoff + i * sizeof segment;
        if (offset + sizeof segment <= headLength) {
            std::memcpy(&segment, head + offset, sizeof segment);
        } else if (!readAt(fd, &segment, sizeof segment, offset)) {
            return;
        }
        if (segment.p_type == PT_LOAD &&
            (segment.p_offset > facts.size || segment.p_filesz > facts.size - segment.p_offset)) {
            facts.image = Image::Truncated;
            facts.needed = std::uint64_t{segment.p_offset} + segment.p_filesz;
            return;
        }
    }
}

FileFacts inspect(const char* path) noexcept {
    FileFacts facts;
    // O_NONBLOCK keeps a FIFO from stalling us; the dynamic linker decides about such files itself.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        facts.openError = errno;
        return facts;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        facts.directory = S_ISDIR(st.st_mode);
        facts.special = !facts.directory && !S_ISREG(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            facts.size = static_cast<std::uint64_t>(st.st_size);
            inspectImage(fd, facts);
        }
    }
    ::close(fd);
    return facts;
}

DWORD codeFromLinkerText(std::string_view text) noexcept {
    if (contains(text, "undefined symbol") || (contains(text, "version `") && contains(text, "not found"))) {
        return ERROR_PROC_NOT_FOUND;
    }
    if (contains(text, "File name too long")) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (contains(text, "Permission denied")) {
        return ERROR_ACCESS_DENIED;
    }
    if (contains(text, "Cannot allocate memory") || contains(text, "out of memory")) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (contains(text, "cannot open shared object file")) {
        return ERROR_MOD_NOT_FOUND;
    }
    constexpr std::string_view badFormat[] = {
        "file too short",
        "invalid ELF header",
        "wrong ELF class",
        "ELF file",
        "ELF load command",
        "nonzero padding in e_ident",
        "only ET_DYN and ET_EXEC can be loaded",
        "cannot dynamically load",
        "cannot read file data",
        "object file has no",
        "failed to map segment",
        "cannot map zero-fill pages",
        "cannot process note segment",
    };
    for (std::string_view phrase : badFormat) {
        if (contains(text, phrase)) {
            return ERROR_BAD_EXE_FORMAT;
        }
    }
    return ERROR_DLL_INIT_FAILED;
}

// The file's own state is more reliable than the linker's wording: for an image of another
// machine glibc claims "No such file or directory".
DWORD codeForFailedLoad(bool hasPath, const FileFacts& facts, std::string_view text) noexcept {
    if (hasPath) {
        switch (facts.openError) {
        case 0:
            break;
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return ERROR_MOD_NOT_FOUND;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return codeFromLinkerText(text);
        }
        if (facts.directory) {
            return ERROR_ACCESS_DENIED;
        }
        if (facts.image == Image::NotElf || facts.image == Image::Foreign || facts.image == Image::Truncated) {
            return ERROR_BAD_EXE_FORMAT;
        }
    }
    return codeFromLinkerText(text);
}

HMODULE loadLibrary(LPCWSTR fileName) {
    if (fileName == nullptr) {
        remember(ERROR_INVALID_PARAMETER, {"the file name is a null pointer"});
        return nullptr;
    }
    if (fileName[0] == L'\0') {
        // dlopen("") would hand out the main program.
        remember(ERROR_INVALID_PARAMETER, {"the file name is empty"});
        return nullptr;
    }
    std::string path;
    std::size_t bad = toUtf8(fileName, path);
    if (bad != std::string::npos) {
        char text[128];
        std::snprintf(text, sizeof text, "the file name is not valid Unicode: character %zu is 0x%X", bad,
                      static_cast<unsigned>(fileName[bad]));
        remember(ERROR_INVALID_NAME, {text});
        return nullptr;
    }

    // Without a slash dlopen searches the library path, as Windows searches; there is no file to look at.
    const bool hasPath = path.find('/') != std::string::npos;
    if (hasPath) {
        if (void* held = registry().acquirePath(path)) {
            return static_cast<HMODULE>(held);
        }
    }
    FileFacts facts;
    if (hasPath) {
        facts = inspect(path.c_str());
        if (facts.image == Image::Truncated) {
            char text[160];
            std::snprintf(text, sizeof text, ": file is truncated: it has %llu bytes, its image needs %llu",
                          static_cast<unsigned long long>(facts.size), static_cast<unsigned long long>(facts.needed));
            remember(ERROR_BAD_EXE_FORMAT, {path, text});
            return nullptr;
        }
        if (facts.special) {
            // dlopen opens without O_NONBLOCK: a FIFO would wait for a writer while holding the loader's lock.
            remember(ERROR_BAD_EXE_FORMAT, {path, ": not a regular file"});
            return nullptr;
        }
    }

    dlerror();
    void* handle = nullptr;
    {
        const std::lock_guard<std::recursive_mutex> lock(loaderLock());
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        std::string_view text = dlerrorText("dlopen failed without a reason");
        DWORD code = codeForFailedLoad(hasPath, facts, text);
        if (facts.image == Image::Foreign && facts.machine != kHostMachine) {
            char note[96];
            std::snprintf(note, sizeof note, "; the file is an ELF image for machine %d, this process needs %d",
                          facts.machine, kHostMachine);
            remember(code, {text, note});
        } else {
            remember(code, {text});
        }
        return nullptr;
    }

    bool duplicate = false;
    try {
        duplicate = registry().add(handle, hasPath ? std::string_view(path) : std::string_view());
    } catch (...) {
        lockedClose(handle);
        throw;
    }
    if (duplicate) {
        lockedClose(handle);
    }
    return static_cast<HMODULE>(handle);
}

struct Message {
    DWORD code;
    std::string_view text;
};

constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
};

class WideWriter {
public:
    WideWriter(LPWSTR buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void put(char32_t c) noexcept {
        if (length_ < capacity_) {
            buffer_[length_] = static_cast<wchar_t>(c);
        }
        ++length_;
    }

    void putAscii(std::string_view text) noexcept {
        for (char c : text) {
            put(static_cast<unsigned char>(c));
        }
    }

    // Each maximal ill-formed subsequence becomes one U+FFFD, as Unicode recommends.
    void putUtf8(std::string_view text) noexcept {
        std::size_t i = 0;
        while (i < text.size()) {
            auto lead = static_cast<unsigned char>(text[i]);
            if (lead < 0x80U) {
                put(lead);
                ++i;
                continue;
            }
            std::size_t length = 0;
            char32_t cp = 0;
            unsigned char low = 0x80U;
            unsigned char high = 0xBFU;
            if (lead >= 0xC2U && lead <= 0xDFU) {
                length = 2;
                cp = lead & 0x1FU;
            } else if (lead >= 0xE0U && lead <= 0xEFU) {
                length = 3;
                cp = lead & 0x0FU;
                low = lead == 0xE0U ? 0xA0U : 0x80U;
                high = lead == 0xEDU ? 0x9FU : 0xBFU;
            } else if (lead >= 0xF0U && lead <= 0xF4U) {
                length = 4;
                cp = lead & 0x07U;
                low = lead == 0xF0U ? 0x90U : 0x80U;
                high = lead == 0xF4U ? 0x8FU : 0xBFU;
            } else {
                put(0xFFFDU);
                ++i;
                continue;
            }
            std::size_t next = i + 1;
            bool complete = true;
            for (std::size_t k = 1; k < length; ++k) {
                if (next >= text.size()) {
                    complete = false;
                    break;
                }
                auto byte = static_cast<unsigned char>(text[next]);
                if (byte < low || byte > high) {
                    complete = false;
                    break;
                }
                cp = (cp << 6) | (byte & 0x3FU);
                low = 0x80U;
                high = 0xBFU;
                ++next;
            }
            put(complete ? cp : 0xFFFDU);
            i = next;
        }
    }

    std::size_t length() const noexcept { return length_; }

private:
    LPWSTR buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

} // namespace

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    try {
        return loadLibrary(fileName);
    } catch (...) {
        rememberCurrentException();
        return nullptr;
    }
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr) {
        remember(ERROR_INVALID_HANDLE, {"the module handle is null"});
        return nullptr;
    }
    if (procName == nullptr) {
        remember(ERROR_INVALID_PARAMETER, {"the procedure name is a null pointer"});
        return nullptr;
    }
    // Windows reads names below 0x10000 as ordinals; ELF has no ordinals, and this one is no pointer.
    auto nameValue = reinterpret_cast<std::uintptr_t>(procName);
    if (nameValue <= 0xFFFFU) {
        char text[96];
        std::snprintf(text, sizeof text, "ordinal %u was asked for; shared objects export by name only",
                      static_cast<unsigned>(nameValue));
        remember(ERROR_PROC_NOT_FOUND, {text});
        return nullptr;
    }

    void* handle = module;
    Registry& modules = registry();
    // The extra count keeps a concurrent final FreeLibrary from unmapping the module under dlsym.
    if (!modules.acquire(handle)) {
        rememberUnknownHandle(handle);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(handle, procName);
    const char* error = symbol == nullptr ? dlerror() : nullptr;
    if (error != nullptr) {
        remember(ERROR_PROC_NOT_FOUND, {error});
    } else if (symbol == nullptr) {
        // The symbol exists with value 0; a null FARPROC cannot tell that from a miss.
        remember(ERROR_PROC_NOT_FOUND, {"symbol ", procName, " exists but its address is null"});
    }
    if (modules.release(handle) == Registry::Release::Last) {
        lockedClose(handle);
    }
    if (symbol == nullptr) {
        return nullptr;
    }
    FARPROC result;
    static_assert(sizeof result == sizeof symbol);
    std::memcpy(&result, &symbol, sizeof result);
    return result;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        remember(ERROR_INVALID_HANDLE, {"the module handle is null"});
        return 0;
    }
    void* handle = module;
    Registry::Release released = registry().release(handle);
    if (released == Registry::Release::Unknown) {
        rememberUnknownHandle(handle);
        return 0;
    }
    if (released == Registry::Release::Last) {
        dlerror();
        if (lockedClose(handle) != 0) {
            remember(ERROR_MOD_NOT_FOUND, {dlerrorText("dlclose failed without a reason")});
            return 0;
        }
    }
    return 1;
}

DWORD WINAPI GetLastError() { return tls.lastError; }

void WINAPI SetLastError(DWORD errorCode) {
    tls.lastError = errorCode;
    tls.reasonLength = 0;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPWSTR buffer,
                            DWORD size, va_list* /*arguments*/) {
    if (flags != (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS) || buffer == nullptr) {
        setCodeOnly(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Message* message = nullptr;
    for (const Message& candidate : kMessages) {
        if (candidate.code == messageId) {
            message = &candidate;
            break;
        }
    }
    if (message == nullptr) {
        setCodeOnly(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    WideWriter out(buffer, size);
    out.putAscii(message->text);
    if (tls.reasonLength > 0 && tls.reasonCode == messageId) {
        out.putAscii(" (");
        out.putUtf8(std::string_view(tls.reason, tls.reasonLength));
        out.putAscii(")");
    }
    out.putAscii("\r\n");
    // Failures here keep the remembered reason, so a caller can retry with a larger buffer.
    if (out.length() >= size) {
        if (size > 0) {
            buffer[0] = L'\0';
        }
        setCodeOnly(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    buffer[out.length()] = L'\0';
    return static_cast<DWORD>(out.length());
}

void WINAPI InitializeSRWLock(PSRWLOCK lock) { pthread_rwlock_init(&lock->impl, nullptr); }

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(&lock->impl); }

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->impl); }

void WINAPI AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(&lock->impl); }

void WINAPI ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->impl); }

} // extern "C"

// Over the registry of today's stand-in; the rebuilt one answers this from its own handle table.
#include "MappedFile.h"

#include <cstdlib>
#include <memory>

namespace kernel32::detail {

bool mappedFileOf(HMODULE module, std::string& utf8Path) {
    void* handle = module;
    Registry& modules = registry();
    // The count keeps a concurrent final FreeLibrary from unmapping the module while its name is read.
    if (handle == nullptr || !modules.acquire(handle)) {
        return false;
    }
    struct ReleaseOnExit {
        Registry& modules;
        void* handle;
        ~ReleaseOnExit() {
            if (modules.release(handle) == Registry::Release::Last) {
                lockedClose(handle);
            }
        }
    } release{modules, handle};
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        return false;
    }
    // The linker keeps the name as it opened it, relative when the caller's was.
    const std::unique_ptr<char, void (*)(void*)> real(realpath(map->l_name, nullptr), &std::free);
    utf8Path = real != nullptr ? real.get() : map->l_name;
    return true;
}

} // namespace kernel32::detail

#include "Loader.h"

#include "Boundary.h"
#include "FullPath.h"
#include "ImageCheck.h"
#include "LastError.h"
#include "LinkerNames.h"
#include "LinkerText.h"
#include "ModuleTable.h"
#include "NameSearch.h"

#include <kxunicode/Utf.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kernel32::detail {
namespace {

bool readFromDescriptor(void* source, void* buffer, std::size_t length, std::uint64_t offset) noexcept {
    const int descriptor = *static_cast<int*>(source);
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(descriptor, bytes, length, static_cast<off_t>(offset));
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

// Closes on every path out of a load that did not hand the descriptor to the table.
class Descriptor {
public:
    explicit Descriptor(int value) : m_value(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_value >= 0) {
            ::close(m_value);
        }
    }
    int get() const noexcept { return m_value; }
    int release() noexcept {
        int value = m_value;
        m_value = -1;
        return value;
    }

private:
    int m_value;
};

// The dynamic linker's texts name the module by the name it was given; callers gave the path.
void rememberLinkerText(DWORD code, std::string_view text, std::string_view linkerName, std::string_view path) {
    std::size_t at = linkerName.empty() || linkerName == path ? std::string_view::npos : text.find(linkerName);
    if (at == std::string_view::npos) {
        remember(code, {text});
    } else {
        remember(code, {text.substr(0, at), path, text.substr(at + linkerName.size())});
    }
}

// The /proc name of a descriptor the text opens with ("./" and "/" steps, then digits), or an empty view.
std::string_view descriptorNameIn(std::string_view text) noexcept {
    constexpr std::string_view prefix = "/proc/self/fd/";
    if (text.substr(0, prefix.size()) != prefix) {
        return {};
    }
    std::size_t end = prefix.size();
    while (end < text.size() && (text[end] == '.' || text[end] == '/')) {
        ++end;
    }
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return end > digits ? text.substr(0, end) : std::string_view();
}

std::string_view dlerrorText(const char* fallback) noexcept {
    const char* text = dlerror();
    return text != nullptr ? std::string_view(text) : std::string_view(fallback);
}

bool refuseImage(const std::string& path, const ImageFacts& facts, std::uint64_t size) {
    switch (facts.image) {
    case Image::Plausible:
        return false;
    case Image::NotElf:
        remember(ERROR_BAD_EXE_FORMAT, {path, size < sizeof(ElfW(Ehdr)) ? ": file too short" : ": invalid ELF header"});
        return true;
    case Image::Foreign:
        if (facts.machine != hostMachine()) {
            // glibc would claim "No such file or directory" for an image of another machine.
            std::string note = ": the file is an ELF image for " + machineText(facts.machine, true) +
                               ", this process needs " + machineText(hostMachine(), false);
            remember(ERROR_BAD_EXE_FORMAT, {path, note});
        } else {
            remember(ERROR_BAD_EXE_FORMAT, {path, ": the file is an ELF image of another class or byte order"});
        }
        return true;
    case Image::Truncated: {
        char text[160];
        std::snprintf(text, sizeof text, ": file is truncated: it has %llu bytes, its image needs %llu",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(facts.needed));
        remember(ERROR_BAD_EXE_FORMAT, {path, text});
        return true;
    }
    }
    return false;
}

// Takes over the dynamic linker's reference, under the loader lock.
HMODULE adopt(void* image, std::string path, FileId file, const std::string& shortcut) noexcept {
    if (isBeingUnloaded(image)) {
        // Reached from the image's own destructors, or those of one it is unloading with: the
        // dynamic linker unmaps it when they return, whatever references are taken meanwhile.
        forgetLinkerName(file);
        closeImage(image, path.c_str());
        remember(ERROR_MOD_NOT_FOUND,
                 {path, ": the module is being unloaded and cannot be loaded again until its unload has finished"});
        return nullptr;
    }
    if (ModuleSlot* held = acquireByImage(image)) {
        // One linker reference per slot: the new one goes back. A module the linker found by a
        // bare name is now known by the descriptor name too, which lives as long as the slot.
        if (!held->file.known) {
            held->file = file;
        }
        closeImage(image, held->path.c_str());
        if (!shortcut.empty()) {
            rememberPath(held, shortcut);
        }
        return handleOf(held);
    }
    OwnExports exports;
    if (!exports.describe(image)) {
        forgetLinkerName(file);
        closeImage(image, path.c_str());
        remember(ERROR_INTERNAL_ERROR, {path, ": the dynamic linker does not describe the module it mapped"});
        return nullptr;
    }
    ModuleSlot* slot = publish(image, exports, std::move(path), file);
    if (slot == nullptr) {
        forgetLinkerName(file);
        closeImage(image, "");
        remember(ERROR_NOT_ENOUGH_MEMORY, {"no room for another module handle"});
        return nullptr;
    }
    if (!shortcut.empty()) {
        rememberPath(slot, shortcut);
    }
    return handleOf(slot);
}

// The file checked is the file mapped: the dynamic linker opens the checked descriptor by its
// /proc name, so a file renamed over the path meanwhile (a FIFO, a truncated copy) is never seen.
// While searching, a file the linker would pass over (not an image, another machine's) is skipped.
HMODULE loadFile(const std::string& path, const std::string& shortcut, bool searching, bool& skipped) {
    skipped = false;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        skipped = searching;
        if (!searching) {
            remember(codeFromOpenError(error), {path, ": cannot open shared object file: ", std::strerror(error)});
        }
        return nullptr;
    }
    struct stat facts {};
    if (::fstat(file.get(), &facts) != 0) {
        const int error = errno;
        remember(codeFromOpenError(error), {path, ": cannot read file data: ", std::strerror(error)});
        return nullptr;
    }
    if (S_ISDIR(facts.st_mode)) {
        skipped = searching;
        remember(ERROR_ACCESS_DENIED, {path, ": cannot read file data: Is a directory"});
        return nullptr;
    }
    if (!S_ISREG(facts.st_mode)) {
        // The dynamic linker opens without O_NONBLOCK: a FIFO would wait for a writer while holding its lock.
        remember(ERROR_BAD_EXE_FORMAT, {path, ": not a regular file"});
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    int descriptor = file.get();
    const ImageFacts image = checkImage(size, readFromDescriptor, &descriptor);
    if (searching && (image.image == Image::NotElf || image.image == Image::Foreign)) {
        skipped = true;
        return nullptr;
    }
    if (refuseImage(path, image, size)) {
        return nullptr;
    }
    std::string name = fullPath(path);
    if (image.usesOrigin) {
        void* mapped = openImage(path.c_str(), path.c_str());
        if (mapped == nullptr) {
            std::string_view text = dlerrorText("dlopen failed without a reason");
            remember(codeFromLinkerText(text), {text});
            return nullptr;
        }
        return adopt(mapped, std::move(name), FileId{}, shortcut);
    }
    const FileId id{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino), true};
    void* mapped = nullptr;
    {
        NamedLoad load(id, file.get(), name);
        mapped = openImage(load.linkerName(), path.c_str());
        if (mapped == nullptr) {
            std::string_view text = dlerrorText("dlopen failed without a reason");
            rememberLinkerText(codeFromLinkerText(text), text, load.linkerName(), path);
            return nullptr;
        }
        load.mapped(mapped);
    }
    return adopt(mapped, std::move(name), id, shortcut);
}

// Without a slash the dynamic linker searches the library path, as Windows searches. Where the
// search reaches a file through the run path or LD_LIBRARY_PATH, the stand-in checks and maps that
// file itself; the linker's cache and system folders it leaves to the linker.
HMODULE loadByName(const std::string& name) {
    if (!isLoadedUnder(name)) {
        std::string candidate;
        for (std::size_t position = 0; nextCandidate(name, position, candidate);) {
            bool skipped = false;
            HMODULE module = loadFile(candidate, {}, true, skipped);
            if (module != nullptr || !skipped) {
                return module;
            }
        }
    }
    void* image = openImage(name.c_str(), name.c_str());
    if (image == nullptr) {
        std::string_view text = dlerrorText("dlopen failed without a reason");
        remember(codeFromLinkerText(text), {text});
        return nullptr;
    }
    std::string path;
    link_map* map = nullptr;
    try {
        path = dlinfo(image, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name[0] != '\0'
                   ? fullPath(map->l_name)
                   : name;
    } catch (...) {
        closeImage(image, name.c_str());
        throw;
    }
    return adopt(image, std::move(path), FileId{}, {});
}

// A bogus or freed handle fails as it would with a name; a real one has no ordinals to find.
[[gnu::cold, gnu::noinline]] FARPROC noOrdinals(HMODULE module, unsigned ordinal) noexcept {
    ModuleSlot* slot = acquire(module);
    if (slot == nullptr) {
        rememberUnknownHandle(module);
        return nullptr;
    }
    release(slot);
    char text[96];
    std::snprintf(text, sizeof text, "ordinal %u names nothing: shared objects have no ordinals, only names", ordinal);
    remember(ERROR_PROC_NOT_FOUND, {text});
    return nullptr;
}

} // namespace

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
    const std::size_t bad = kx::unicode::toUtf8(std::wstring_view(fileName), path, kx::unicode::OnInvalid::reject);
    if (bad != kx::unicode::npos) {
        char text[128];
        std::snprintf(text, sizeof text, "the file name is not valid Unicode: character %zu is 0x%X", bad,
                      static_cast<unsigned>(fileName[bad]));
        remember(ERROR_INVALID_NAME, {text});
        return nullptr;
    }
    const LoaderGuard lock;
    if (path.find('/') == std::string::npos) {
        return loadByName(path);
    }
    if (ModuleSlot* held = acquireByPath(path)) {
        return handleOf(held);
    }
    bool skipped = false;
    return loadFile(path, path, false, skipped);
}

FARPROC getProcAddress(HMODULE module, LPCSTR procName) noexcept {
    if (module == nullptr) {
        remember(ERROR_INVALID_HANDLE, {"the module handle is null"});
        return nullptr;
    }
    if (procName == nullptr) {
        remember(ERROR_INVALID_PARAMETER, {"the procedure name is a null pointer"});
        return nullptr;
    }
    // Windows reads names below 0x10000 as ordinals, once it has found the module; ELF has no
    // ordinals, and this one is no pointer.
    auto nameValue = reinterpret_cast<std::uintptr_t>(procName);
    if (nameValue <= 0xFFFFU) {
        return noOrdinals(module, static_cast<unsigned>(nameValue));
    }
    // The reference keeps a concurrent final FreeLibrary from unmapping the module under dlsym.
    ModuleSlot* slot = acquire(module);
    if (slot == nullptr) {
        rememberUnknownHandle(module);
        return nullptr;
    }
    void* symbol = dlsym(slot->image, procName);
    if (symbol == nullptr) {
        const char* error = dlerror();
        if (error != nullptr) {
            rememberLinkerText(ERROR_PROC_NOT_FOUND, error, descriptorNameIn(error), slot->path);
        } else {
            // The symbol exists with value 0; a null FARPROC cannot tell that from a miss.
            remember(ERROR_PROC_NOT_FOUND, {"symbol ", procName, " exists but its address is null"});
        }
    } else if (!slot->exports.inImage(symbol)) {
        // Outside the mapping, which most symbols are not, the module's symbol table tells.
        if (slot->exports.isThreadLocal(procName)) {
            // Windows exports no thread-local data by name; dlsym gave this thread's copy, which
            // dies with the thread while the address lives on.
            remember(ERROR_PROC_NOT_FOUND, {slot->path, ": ", procName,
                                            " is thread-local data, which has a copy per thread and no one address"});
            symbol = nullptr;
        } else if (!slot->exports.defines(procName)) {
            remember(ERROR_PROC_NOT_FOUND,
                     {slot->path, ": ", procName, " is not defined by this module, only by a library it depends on"});
            symbol = nullptr;
        }
    }
    release(slot);
    FARPROC result;
    static_assert(sizeof result == sizeof symbol);
    std::memcpy(&result, &symbol, sizeof result);
    return result;
}

BOOL freeLibrary(HMODULE module) noexcept {
    if (module == nullptr) {
        remember(ERROR_INVALID_HANDLE, {"the module handle is null"});
        return 0;
    }
    switch (releaseHandle(module)) {
    case Release::Unknown:
        rememberUnknownHandle(module);
        return 0;
    case Release::CloseFailed:
        remember(ERROR_MOD_NOT_FOUND, {dlerrorText("dlclose failed without a reason")});
        return 0;
    case Release::Kept:
    case Release::Unloaded:
        break;
    }
    return 1;
}

} // namespace kernel32::detail

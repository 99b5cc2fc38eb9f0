#pragma once

// What tests check or change about the process: whether a file is mapped, the current folder
// (put back when the object goes). Header-only and free of the product, so the stand-in's own
// tests use it as well as the library's.

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace storage::sharedlib::testkit {

#if defined(_WIN32)
// Long paths reach the file system only in the "\\?\" form, which takes no "." or "..".
inline std::filesystem::path fileSystemForm(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal().make_preferred();
    const std::wstring& text = absolute.native();
    if (text.size() < 248 || text.rfind(L"\\\\", 0) == 0) {
        return absolute;
    }
    return std::filesystem::path(L"\\\\?\\" + text);
}
#else
inline std::filesystem::path fileSystemForm(const std::filesystem::path& file) { return file; }
#endif

// Whether the process has `file` mapped as a library now; asking takes no reference of its own.
inline bool isMapped(const std::filesystem::path& file) {
#if defined(_WIN32)
    return GetModuleHandleW(fileSystemForm(file).c_str()) != nullptr;
#else
    // A hit takes a reference, which is given back at once.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
#endif
}

class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::filesystem::path& folder) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedCurrentFolder() {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

private:
    std::filesystem::path m_previous;
};

} // namespace storage::sharedlib::testkit

#include "HeldFile.h"

namespace storage::sharedlib::windows {

namespace {

// ntdll's own comparison of two views' files, the one Windows' loader uses to find a DLL it has
// already mapped under another name. Found at run time: the headers do not declare it.
using AreMappedFilesTheSame = LONG(WINAPI*)(LPVOID imageView, LPVOID fileView);

AreMappedFilesTheSame sameFilesCall() noexcept {
    HMODULE ntdll = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"ntdll.dll", &ntdll) == 0) {
        return nullptr;
    }
    const FARPROC found = GetProcAddress(ntdll, "NtAreMappedFilesTheSame");
    return found != nullptr ? reinterpret_cast<AreMappedFilesTheSame>(reinterpret_cast<void*>(found)) : nullptr;
}

} // namespace

HeldFile::HeldFile(const std::wstring& path) noexcept
    : m_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr)) {}

HeldFile::~HeldFile() {
    if (held()) {
        CloseHandle(m_handle);
    }
}

HeldFile::HeldFile(HeldFile&& other) noexcept : m_handle(other.m_handle) { other.m_handle = noFile(); }

bool HeldFile::isMappedAs(HMODULE module) const noexcept {
    const AreMappedFilesTheSame same = sameFilesCall();
    if (same == nullptr) {
        return false;
    }
    const HANDLE mapping = CreateFileMappingW(m_handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return false;
    }
    void* const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const bool mapped = view != nullptr && same(reinterpret_cast<LPVOID>(module), view) == 0;
    if (view != nullptr) {
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return mapped;
}

} // namespace storage::sharedlib::windows

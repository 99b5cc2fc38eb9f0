#include "ModuleLocation.h"

#include "../Raise.h"
#include "SystemError.h"
#include <storage/sharedlib/Location.h>

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <string>

namespace storage::sharedlib {

namespace windows {

namespace {

// Windows' classic path limit; longer names take a second call with a larger buffer.
constexpr DWORD firstBufferSize = 260;

} // namespace

Path moduleFile(void* module, ErrorCode& error) {
    if (module == nullptr) {
        failWith(ERROR_INVALID_HANDLE, error);
        return Path();
    }
    std::wstring name(firstBufferSize, L'\0');
    for (;;) {
        const auto size = static_cast<DWORD>(name.size());
        const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), name.data(), size);
        if (length == 0) {
            captureLastError(error);
            return Path();
        }
        // A name that fills the buffer may have been cut: the system then returns the buffer's size.
        if (length < size) {
            name.resize(length);
            return Path(fl::filesystem::detail::from_filesystem(name), fl::filesystem::path_format::native);
        }
        name.resize(name.size() * 2);
    }
}

} // namespace windows

Path locationOf(const void* address, ErrorCode& error) {
    // Windows reads a null address as the program.
    if (address == nullptr) {
        windows::failWith(ERROR_MOD_NOT_FOUND, error);
        return Path();
    }
    HMODULE module = nullptr;
    // The module keeps its count: the caller has it loaded while asking, and nothing here frees it.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) == 0) {
        windows::captureLastError(error);
        return Path();
    }
    return windows::moduleFile(module, error);
}

Path locationOf(const void* address) {
    ErrorCode error;
    Path location = locationOf(address, error);
    if (error) {
        detail::raiseSharedLibraryException(error, Path(), nullptr);
    }
    return location;
}

} // namespace storage::sharedlib

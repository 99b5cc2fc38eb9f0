#include "SystemFolder.h"

#include <system_error>

namespace storage::sharedlib::image {

const std::vector<std::filesystem::path>& wineFolders() {
    static const std::vector<std::filesystem::path> folders = {
        "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
        "/usr/lib64/wine/x86_64-windows",
        "/usr/lib/wine/x86_64-windows",
        "/opt/wine-stable/lib64/wine/x86_64-windows",
        "/opt/wine-devel/lib64/wine/x86_64-windows",
        "/opt/wine-staging/lib64/wine/x86_64-windows",
        "/usr/local/lib/wine/x86_64-windows",
        "/usr/local/lib64/wine/x86_64-windows",
    };
    return folders;
}

bool isWindowsSystemFolder(const std::filesystem::path& folder) {
    // Windows writes the name in lower case; a copy kept where case counts may hold it in capitals.
    // Nothing is listed: this runs for every diagnosis, and off Windows the folder asked first holds
    // thousands of files.
    std::error_code error;
    return !folder.empty() && (std::filesystem::is_regular_file(folder / "kernel32.dll", error) ||
                               std::filesystem::is_regular_file(folder / "KERNEL32.DLL", error));
}

SystemFolderChoice chooseSystemFolder(const std::filesystem::path& named, const std::filesystem::path& own,
                                      bool findWine, const std::vector<std::filesystem::path>& candidates) {
    using From = LoadDiagnosis::SystemFolderFrom;
    if (!named.empty()) {
        return {named, From::caller};
    }
    if (isWindowsSystemFolder(own)) {
        return {own, From::system};
    }
    if (findWine) {
        for (const std::filesystem::path& folder : candidates) {
            if (isWindowsSystemFolder(folder)) {
                return {folder, From::wine};
            }
        }
    }
    return {std::filesystem::path(), From::none};
}

} // namespace storage::sharedlib::image

#pragma once

// Which Windows system folder (System32) a diagnosis checks a tree against: the caller's, this
// system's own, or, where this system's own is no Windows one (off Windows), Wine's 64-bit PE folder
// where Wine's packages install it. A tree checked against another system's folder asks this system
// nothing but which names are one file.

#include "DependencyWalk.h"

#include <filesystem>
#include <vector>

namespace storage::sharedlib::image {

struct SystemFolderChoice {
    // Empty for none.
    std::filesystem::path folder;
    LoadDiagnosis::SystemFolderFrom from = LoadDiagnosis::SystemFolderFrom::system;
};

// Where Wine's packages put its 64-bit PE DLLs: Debian's and Ubuntu's, Fedora's, Arch's, WineHQ's
// own packages, a build installed from source.
const std::vector<std::filesystem::path>& wineFolders();

// Whether `folder` holds kernel32.dll (or KERNEL32.DLL), as every Windows System32 does.
bool isWindowsSystemFolder(const std::filesystem::path& folder);

// `named` is the caller's folder (empty for none), `own` this system's System32 as it reports it.
SystemFolderChoice chooseSystemFolder(const std::filesystem::path& named, const std::filesystem::path& own,
                                      bool findWine,
                                      const std::vector<std::filesystem::path>& candidates = wineFolders());

// Another system: none of this one's modules, KnownDLLs or API-set schema are its own.
class ForeignSystem final : public SystemView {
public:
    explicit ForeignSystem(SystemView& here) : m_here(here) {}

    bool loadedFile(const std::string&, std::filesystem::path&) override { return false; }
    ApiSet apiSet(const std::string&) override { return ApiSet::unknown; }
    bool knownDll(const std::string&, std::filesystem::path&) override { return false; }
    bool fileIdentity(const std::filesystem::path& file, FileIdentity& identity) override {
        return m_here.fileIdentity(file, identity);
    }

private:
    SystemView& m_here;
};

} // namespace storage::sharedlib::image

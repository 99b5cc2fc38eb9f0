#pragma once

// What only the system can tell diagnoseLoad: the folders each loader searches, the modules already
// loaded, the API-set schema. Asked without loading anything.

#include "image/DependencyWalk.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Inspect.h>

#include <string>
#include <unordered_map>

namespace storage::sharedlib::windows {

class SystemLookup final : public image::SystemView {
public:
    bool loadedFile(const std::string& name, std::filesystem::path& file) override;
    ApiSet apiSet(const std::string& name) override;
    bool knownDll(const std::string& name, std::filesystem::path& file) override;
    bool fileIdentity(const std::filesystem::path& file, image::FileIdentity& identity) override;

private:
    bool m_knownDllsRead = false;
    // Folded to lower case, each with System32's path to it.
    std::unordered_map<std::string, std::filesystem::path> m_knownDlls;
};

// System32 as the system reports it; empty when it cannot say.
std::wstring systemDirectory();

// The folders `search` goes through for the library at `accessForm` (the loaders' own reading of
// paths), in order; false with `error` set when the system cannot say. `systemFolder`, when not
// empty, stands for System32 and its parent for the Windows folder (another system's, checked from here).
bool searchRules(const std::wstring& accessForm, bool bareName, LoadSearch search,
                 const std::filesystem::path& systemFolder, image::SearchRules& rules, ErrorCode& error);

} // namespace storage::sharedlib::windows

#pragma once

// What only the system can tell diagnoseLoad: the process state a DLL search is ordered by, the
// modules already loaded, the API-set schema, KnownDLLs. Asked without loading anything.

#include "image/DependencyWalk.h"
#include "image/SearchOrder.h"

#include <storage/sharedlib/ErrorCode.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace storage::sharedlib::windows {

class SystemLookup final : public image::SystemView {
public:
    // `system32` is where the KnownDLLs are mapped from.
    explicit SystemLookup(std::filesystem::path system32) : m_system32(std::move(system32)) {}

    bool loadedFile(const std::string& name, std::filesystem::path& file) override;
    ApiSet apiSet(const std::string& name) override;
    bool knownDll(const std::string& name, std::filesystem::path& file) override;
    bool fileIdentity(const std::filesystem::path& file, image::FileIdentity& identity) override;

private:
    struct KnownDll {
        std::filesystem::path file;
        // Whether the file is there, asked once: a name the list gives without its file in System32
        // (a WOW64 module in a 32-bit process's view) is no known DLL there.
        enum class There : unsigned char { unknown, yes, no } there = There::unknown;
    };
    std::filesystem::path m_system32;
    bool m_knownDllsRead = false;
    // Folded to lower case.
    std::unordered_map<std::string, KnownDll> m_knownDlls;
};

// System32 as the system reports it; empty when it cannot say.
std::wstring systemDirectory();

// The process state a search is ordered by, as the system reads it now (the Windows folder only for
// the standard search, the one that goes there); false with `error` set when the system cannot say
// where the program or System32 is. `systemFolder`, when not empty, stands for System32 and its parent
// for the Windows folder (another system's, checked from here). `notFollowed` gets what the system
// may do that the diagnosis does not follow (a .local redirection).
bool searchState(bool standardSearch, const std::filesystem::path& systemFolder, image::SearchState& state,
                 std::vector<std::string>& notFollowed, ErrorCode& error);

} // namespace storage::sharedlib::windows

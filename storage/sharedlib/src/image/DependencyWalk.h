#pragma once

// The portable half of diagnoseLoad: the walk over a library's dependency tree, each DLL resolved by
// the given rules and read with the PE reader, each import checked against its dependency's exports.
// What only the system knows (its loaded modules, its API-set schema) comes through SystemView.

#include <storage/sharedlib/Inspect.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace storage::sharedlib::image {

class SystemView {
public:
    enum class ApiSet { unknown, implemented, notImplemented };

    virtual ~SystemView() = default;
    // The file of a module the process has already loaded under that name; API-set names too where
    // the system resolves them so.
    virtual bool loadedFile(const std::string& name, std::filesystem::path& file) = 0;
    // Whether the system's API-set schema implements the contract, when it can say.
    virtual ApiSet apiSet(const std::string& name) = 0;
    // The file of a KnownDLL of that name: the system maps it from System32 whatever the folders hold.
    virtual bool knownDll(const std::string& name, std::filesystem::path& file) = 0;
};

struct SearchRules {
    std::vector<std::filesystem::path> folders;
    // Folders searched that no call lists (AddDllDirectory's), said so in the diagnosis.
    bool unlistedFolders = false;
};

struct WalkLimits {
    unsigned maxDepth = 64;
    std::size_t maxFiles = 4096;
    unsigned maxForwarderHops = 16;
};

// `root` is the path as given; a bare name is resolved by the rules like any dependency.
LoadDiagnosis walkDependencies(const std::filesystem::path& root, bool bareName, const SearchRules& rules,
                               SystemView& system, std::uint16_t processMachine,
                               const WalkLimits& limits = WalkLimits());

// The machine this code runs as (IMAGE_FILE_MACHINE_*), 0 when unknown.
std::uint16_t processMachine() noexcept;

} // namespace storage::sharedlib::image

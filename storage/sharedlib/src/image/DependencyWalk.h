#pragma once

// The portable half of diagnoseLoad: the walk over a library's dependency tree, each DLL resolved by
// the given rules and read with the PE reader, each import checked against its dependency's exports.
// What only the system knows (its loaded modules, its API-set schema, which names are one file)
// comes through SystemView.

#include <storage/sharedlib/Inspect.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace storage::sharedlib::image {

// What every name of one file shares (a link's, a hard link's): the volume and the file's index on it.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    bool operator==(const FileIdentity& other) const noexcept { return volume == other.volume && index == other.index; }
};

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
    // The identity of the file at that path, links followed; false when the system cannot say, and
    // the file is then known by its path alone.
    virtual bool fileIdentity(const std::filesystem::path& file, FileIdentity& identity) = 0;
};

// One place a search goes through: a folder, or (for folders other code added) none, and why.
struct SearchFolder {
    SearchFolder() = default;
    // A folder the rules give without a reason (a test's): listed with none beside it.
    SearchFolder(std::filesystem::path path) : folder(std::move(path)) {}
    SearchFolder(std::filesystem::path path, SearchedFolder::Reason why, unsigned entry = 0)
        : folder(std::move(path)), reason(why), pathEntry(entry) {}

    std::filesystem::path folder;
    SearchedFolder::Reason reason = SearchedFolder::Reason::unstated;
    unsigned pathEntry = 0;
};

struct SearchRules {
    // The places searched, in order, each once.
    std::vector<SearchFolder> folders;
    // Where a rooted ("\x.dll") or drive-relative ("C:x.dll") import name points from.
    std::filesystem::path currentFolder;
    // Folders these rules do not search, where a missing DLL is looked for all the same, each with
    // what the other rules make of a copy there.
    struct Elsewhere {
        SearchFolder folder;
        bool plainRulesFindIt = false;
        bool restrictedRulesFindIt = false;
        bool planted = false;
    };
    std::vector<Elsewhere> elsewhere;
    // The rules as a text names them: "the plain rules".
    std::string name = "these rules";
    // What the system may do that these rules do not follow, a text each (LoadDiagnosis::notFollowed).
    std::vector<std::string> notFollowed;
    // False where no folder is a Windows system folder (off Windows, with none named or found): a
    // DLL of the system's own is then not looked for, and not blamed.
    bool systemFolderKnown = true;
};

struct WalkLimits {
    unsigned maxDepth = 64;
    std::size_t maxFiles = 4096;
    unsigned maxForwarderHops = 16;
    // Text taken from the files read and made for the diagnosis, counted each time (every name,
    // forwarder, folder entry and reason), each piece counting 32 bytes more for its keeping.
    std::uint64_t maxTextBytes = std::uint64_t{64} << 20;
};

// What a walk cost, for the tests and the bench.
struct WalkCounts {
    // Look-ups of a name in the search folders' index; each folder listed is one more.
    std::size_t folderLookups = 0;
    std::size_t foldersListed = 0;
    // Bytes read from the files, and text counted against the bound (WalkLimits::maxTextBytes).
    std::uint64_t bytesRead = 0;
    std::uint64_t textBytes = 0;
};

// `root` is the path as given; when `searched`, it is a name the rules resolve like any dependency's
// (a bare name, or under search flags a relative path), else the file itself.
LoadDiagnosis walkDependencies(const std::filesystem::path& root, bool searched, const SearchRules& rules,
                               SystemView& system, std::uint16_t processMachine,
                               const WalkLimits& limits = WalkLimits(), WalkCounts* counts = nullptr);

// The machine this code runs as (IMAGE_FILE_MACHINE_*), 0 when unknown.
std::uint16_t processMachine() noexcept;

} // namespace storage::sharedlib::image

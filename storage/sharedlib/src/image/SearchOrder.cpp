#include "SearchOrder.h"

#include "PathText.h"

#include <unordered_set>

namespace storage::sharedlib::image {

namespace {

using Reason = SearchedFolder::Reason;

constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir | SearchFlags::userDirs |
                                      SearchFlags::system32 | SearchFlags::defaultDirs;

bool any(SearchFlags flags, SearchFlags wanted) { return (flags & wanted) != SearchFlags::standard; }

// One folder however it is written: separators alike, no trailing one, ASCII case folded as Windows
// folds it.
std::string folderKey(const std::filesystem::path& folder) {
    std::string key = utf8Of(folder);
    for (char& c : key) {
        c = c == '\\' ? '/' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (key.size() > 1 && key.back() == '/' && key[key.size() - 2] != ':') {
        key.pop_back();
    }
    return key;
}

class OrderBuilder {
public:
    explicit OrderBuilder(SearchRules& rules) : m_rules(rules) {}

    void add(const std::filesystem::path& folder, Reason reason, unsigned pathEntry = 0) {
        add(folder, folder.empty() ? std::string() : folderKey(folder), reason, pathEntry);
    }
    // With the folder's key already made.
    void add(const std::filesystem::path& folder, std::string key, Reason reason, unsigned pathEntry) {
        // An empty PATH part names no folder; the search passes it by.
        if (folder.empty() || !m_keys.insert(std::move(key)).second) {
            return;
        }
        m_rules.folders.emplace_back(folder, reason, pathEntry);
    }

    // A place without a folder, listed once.
    void addUnlisted(Reason reason) { m_rules.folders.emplace_back(std::filesystem::path(), reason); }

    bool searched(const std::string& key) const { return m_keys.count(key) != 0; }

private:
    SearchRules& m_rules;
    std::unordered_set<std::string> m_keys;
};

void standardOrder(OrderBuilder& order, bool altered, const std::filesystem::path& libraryFolder,
                   const SearchState& state, const std::vector<std::string>& pathKeys) {
    if (altered && !libraryFolder.empty()) {
        order.add(libraryFolder, Reason::libraryFolder);
    } else {
        order.add(state.programFolder, Reason::programFolder);
    }
    // SetDllDirectoryW's folder takes the current folder's place; without safe search mode that
    // place is right after the program's (measured under Wine).
    if (!state.dllDirectory.empty()) {
        order.add(state.dllDirectory, Reason::dllDirectory);
    } else if (!state.safeSearchMode) {
        order.add(state.currentFolder, Reason::currentFolder);
    }
    order.add(state.system32, Reason::system32);
    if (!state.windowsFolder.empty()) {
        order.add(state.windowsFolder / "System", Reason::systemFolder);
        order.add(state.windowsFolder, Reason::windowsFolder);
    }
    if (state.dllDirectory.empty() && state.safeSearchMode) {
        order.add(state.currentFolder, Reason::currentFolder);
    }
    for (std::size_t i = 0; i < state.path.size(); ++i) {
        order.add(state.path[i], pathKeys[i], Reason::pathEntry, static_cast<unsigned>(i + 1));
    }
}

void flaggedOrder(OrderBuilder& order, SearchFlags flags, const std::filesystem::path& libraryFolder,
                  const SearchState& state) {
    if (any(flags, SearchFlags::defaultDirs)) {
        flags |= SearchFlags::applicationDir | SearchFlags::userDirs | SearchFlags::system32;
    }
    if (any(flags, SearchFlags::dllLoadDir) && !libraryFolder.empty()) {
        order.add(libraryFolder, Reason::libraryFolder);
    }
    if (any(flags, SearchFlags::applicationDir)) {
        order.add(state.programFolder, Reason::programFolder);
    }
    if (any(flags, SearchFlags::userDirs)) {
        for (const std::filesystem::path& folder : state.addedFolders) {
            order.add(folder, Reason::addedFolder);
        }
        order.addUnlisted(Reason::otherAddedFolders);
        order.add(state.dllDirectory, Reason::dllDirectory);
    }
    if (any(flags, SearchFlags::system32)) {
        order.add(state.system32, Reason::system32);
    }
}

} // namespace

std::string placeText(const SearchedFolder& place) {
    switch (place.reason) {
    case Reason::otherAddedFolders:
        return "any folders other code added with AddDllDirectory, which the system does not list";
    case Reason::apiSetSchema:
        return "the system's API-set schema";
    default:
        break;
    }
    return place.folder;
}

SearchRules searchRules(SearchFlags flags, const std::filesystem::path& libraryFolder, const SearchState& state,
                        std::string name) {
    SearchRules rules;
    rules.name = std::move(name);
    rules.currentFolder = state.currentFolder;
    OrderBuilder order(rules);
    // PATH's folders, each made a key once for both lists: PATH may hold thousands.
    std::vector<std::string> pathKeys;
    pathKeys.reserve(state.path.size());
    for (const std::filesystem::path& folder : state.path) {
        pathKeys.push_back(folder.empty() ? std::string() : folderKey(folder));
    }
    if (any(flags, librarySearch)) {
        flaggedOrder(order, flags, libraryFolder, state);
    } else {
        standardOrder(order, any(flags, SearchFlags::alteredSearchPath), libraryFolder, state, pathKeys);
    }
    // Where else a DLL may be, and what the other loaders make of a copy there: the plain rules
    // search the program's folder, the current folder (unless SetDllDirectoryW took its place) and
    // PATH; the restricted ones the library's folder and the program's.
    std::unordered_set<std::string> listed;
    const auto elsewhere = [&](const std::filesystem::path& folder, std::string key, Reason reason, unsigned entry,
                               bool plain, bool restricted) {
        if (folder.empty() || order.searched(key) || !listed.insert(std::move(key)).second) {
            return;
        }
        const bool planted = reason == Reason::currentFolder || reason == Reason::pathEntry;
        rules.elsewhere.push_back(
            SearchRules::Elsewhere{SearchFolder(folder, reason, entry), plain, restricted, planted});
    };
    elsewhere(libraryFolder, folderKey(libraryFolder), Reason::libraryFolder, 0, false, true);
    elsewhere(state.programFolder, folderKey(state.programFolder), Reason::programFolder, 0, true, true);
    elsewhere(state.currentFolder, folderKey(state.currentFolder), Reason::currentFolder, 0, state.dllDirectory.empty(),
              false);
    for (std::size_t i = 0; i < state.path.size(); ++i) {
        elsewhere(state.path[i], std::move(pathKeys[i]), Reason::pathEntry, static_cast<unsigned>(i + 1), true, false);
    }
    return rules;
}

} // namespace storage::sharedlib::image

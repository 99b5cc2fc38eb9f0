#include "FolderSearch.h"

#include "PathText.h"

#include <system_error>

namespace storage::sharedlib::image {

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

std::filesystem::path under(const std::filesystem::path& folder, const std::string& subfolder) {
    return subfolder.empty() ? folder : (folder / std::filesystem::u8path(subfolder)).lexically_normal();
}

} // namespace

void FolderSearch::list(const std::string& subfolder, Index& index) {
    const std::size_t folder = index.listedUpTo++;
    const std::filesystem::path directory = under(m_folders[folder], subfolder);
    std::string listedAs = utf8Of(directory);
    // A folder asked for counts even when it is not there: a table of distinct relative names must
    // not make the walk try each under every search folder without end.
    if (!m_budget.takeForFolders(listedAs.size()) || !index.listedFolders.insert(std::move(listedAs)).second) {
        return;
    }
    ++m_listed;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (subfolder.empty()) {
        m_exists[folder] = error ? Existence::absent : Existence::there;
    }
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        // The loader skips what is not a file (a folder named like the DLL), and so never opens a FIFO.
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        std::string name = utf8Of(it->path().filename());
        if (!m_budget.takeForFolders(2 * name.size())) {
            return;
        }
        std::string key = foldedAscii(name);
        const std::size_t entry = index.entries.size();
        const auto [slot, added] = index.names.emplace(std::move(key), std::make_pair(entry, entry));
        if (!added) {
            // Two names of one folder that fold alike: the first the listing gave stands, as before.
            if (index.entries[slot->second.second].folder == folder) {
                continue;
            }
            index.entries[slot->second.second].next = entry;
            slot->second.second = entry;
        }
        index.entries.push_back(Entry{folder, std::move(name), none});
    }
}

bool FolderSearch::find(const std::string& subfolder, const std::string& file, std::size_t from,
                        std::filesystem::path& found, std::size_t& at) {
    auto known = m_bySubfolder.find(subfolder);
    if (known == m_bySubfolder.end()) {
        m_budget.takeForFolders(subfolder.size());
        known = m_bySubfolder.emplace(subfolder, Index()).first;
    }
    Index& index = known->second;
    const std::string key = foldedAscii(file);
    for (;;) {
        ++m_lookups;
        const auto names = index.names.find(key);
        if (names != index.names.end()) {
            for (std::size_t entry = names->second.first; entry != none; entry = index.entries[entry].next) {
                const Entry& e = index.entries[entry];
                if (e.folder >= from) {
                    found = under(m_folders[e.folder], subfolder) / std::filesystem::u8path(e.name);
                    at = e.folder;
                    return true;
                }
            }
        }
        if (index.listedUpTo == m_folders.size() || m_budget.exhausted()) {
            return false;
        }
        list(subfolder, index);
    }
}

bool FolderSearch::exists(std::size_t index) {
    if (m_exists[index] == Existence::unknown) {
        std::error_code error;
        m_exists[index] = std::filesystem::is_directory(m_folders[index], error) ? Existence::there : Existence::absent;
    }
    return m_exists[index] == Existence::there;
}

} // namespace storage::sharedlib::image

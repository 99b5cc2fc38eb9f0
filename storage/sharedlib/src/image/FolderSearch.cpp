#include "FolderSearch.h"

#include "PathText.h"

#include <system_error>

namespace storage::sharedlib::image {

namespace {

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
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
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
        index.names.emplace(std::move(key), Entry{folder, std::move(name)});
    }
}

bool FolderSearch::find(const std::string& subfolder, const std::string& file, std::filesystem::path& found) {
    auto at = m_bySubfolder.find(subfolder);
    if (at == m_bySubfolder.end()) {
        m_budget.takeForFolders(subfolder.size());
        at = m_bySubfolder.emplace(subfolder, Index()).first;
    }
    Index& index = at->second;
    const std::string key = foldedAscii(file);
    for (;;) {
        ++m_lookups;
        const auto entry = index.names.find(key);
        if (entry != index.names.end()) {
            found = under(m_folders[entry->second.folder], subfolder) / std::filesystem::u8path(entry->second.name);
            return true;
        }
        if (index.listedUpTo == m_folders.size() || m_budget.exhausted()) {
            return false;
        }
        list(subfolder, index);
    }
}

} // namespace storage::sharedlib::image

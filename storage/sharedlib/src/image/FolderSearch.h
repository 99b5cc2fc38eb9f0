#pragma once

// The search folders as the loader goes through them, each listed once and only when a name gets
// that far: one index of what the folders hold together (the first folder's entry for each name),
// so a name costs one look-up however many folders there are and however often it is asked.

#include "TextBudget.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace storage::sharedlib::image {

class FolderSearch {
public:
    FolderSearch(const std::vector<std::filesystem::path>& folders, TextBudget& budget)
        : m_folders(folders), m_budget(budget) {}

    // The first regular file named `file` (ASCII case ignored, as Windows matches it) in
    // `subfolder` of a search folder ("" for the folder itself: "sub/x" for an import "sub\x\y.dll").
    bool find(const std::string& subfolder, const std::string& file, std::filesystem::path& found);

    std::size_t lookups() const noexcept { return m_lookups; }
    std::size_t listed() const noexcept { return m_listed; }

private:
    struct Entry {
        std::size_t folder = 0;
        std::string name;
    };
    struct Index {
        std::size_t listedUpTo = 0;
        std::unordered_map<std::string, Entry> names;
        // The same folder given twice adds nothing the first did not.
        std::unordered_set<std::string> listedFolders;
    };

    void list(const std::string& subfolder, Index& index);

    const std::vector<std::filesystem::path>& m_folders;
    TextBudget& m_budget;
    std::unordered_map<std::string, Index> m_bySubfolder;
    std::size_t m_lookups = 0;
    std::size_t m_listed = 0;
};

} // namespace storage::sharedlib::image

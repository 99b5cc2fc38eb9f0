#pragma once

// The search folders as the loader goes through them, each listed once and only when a name gets
// that far: one index of what the folders hold together (every folder's entry for each name, in
// the folders' order), so a name costs one look-up however many folders there are and however
// often it is asked, and a search that passes a copy over goes on from the folder after it.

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
    FolderSearch(std::vector<std::filesystem::path> folders, TextBudget& budget)
        : m_folders(std::move(folders)), m_exists(m_folders.size(), Existence::unknown), m_budget(budget) {}

    // The first regular file named `file` (ASCII case ignored, as Windows matches it) in
    // `subfolder` of a search folder ("" for the folder itself: "sub/x" for an import "sub\x\y.dll"),
    // from the folder at `from` on; `at` is the folder it was found in.
    bool find(const std::string& subfolder, const std::string& file, std::size_t from, std::filesystem::path& found,
              std::size_t& at);
    bool find(const std::string& subfolder, const std::string& file, std::filesystem::path& found) {
        std::size_t at = 0;
        return find(subfolder, file, 0, found, at);
    }

    // Whether the folder at `index` exists, as its listing found it, or asking the system when it
    // has not been listed.
    bool exists(std::size_t index);

    std::size_t lookups() const noexcept { return m_lookups; }
    std::size_t listed() const noexcept { return m_listed; }

private:
    enum class Existence : unsigned char { unknown, there, absent };
    struct Entry {
        std::size_t folder = 0;
        std::string name;
        // The next folder's entry of the same name; npos for none.
        std::size_t next = static_cast<std::size_t>(-1);
    };
    struct Index {
        std::size_t listedUpTo = 0;
        // The first entry of each name, and the last, to append the next folder's.
        std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> names;
        std::vector<Entry> entries;
        // The same folder given twice adds nothing the first did not.
        std::unordered_set<std::string> listedFolders;
    };

    void list(const std::string& subfolder, Index& index);

    std::vector<std::filesystem::path> m_folders;
    std::vector<Existence> m_exists;
    TextBudget& m_budget;
    std::unordered_map<std::string, Index> m_bySubfolder;
    std::size_t m_lookups = 0;
    std::size_t m_listed = 0;
};

} // namespace storage::sharedlib::image

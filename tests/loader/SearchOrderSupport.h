#pragma once

// Copies of one library planted in the search-order table's folders, and the order in which loads
// take them: each load's copy is recorded, then removed before the next load, until one fails.

#include "../support/Fixtures.h"
#include "RestrictedSearchSupport.h"
#include "SearchOrderTable.h"

#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace storage::sharedlib::testkit {

// What one load took: the file of the copy, or the code it failed with.
struct Taken {
    std::optional<std::filesystem::path> file;
    int code = 0;
};

struct Order {
    std::vector<Candidate> candidates;
    int finalCode = 0;
};

// A bare-name load through `loader`, and the file the system mapped for it; nothing stays loaded.
inline Taken loadByName(const std::shared_ptr<DynamicLoader>& loader, const std::string& name) {
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name), error, loader);
    if (error) {
        return Taken{std::nullopt, error.value()};
    }
    const Taken taken{std::filesystem::u8path(library.location().utf8()), 0};
    library.close();
    return taken;
}

class PlantedCopies {
public:
    PlantedCopies(std::string fileName, std::map<Candidate, std::filesystem::path> folders)
        : m_fileName(std::move(fileName)), m_folders(std::move(folders)) {}
    ~PlantedCopies() {
        for (const auto& entry : m_folders) {
            std::error_code ignored;
            std::filesystem::remove(entry.second / m_fileName, ignored);
        }
    }
    PlantedCopies(const PlantedCopies&) = delete;
    PlantedCopies& operator=(const PlantedCopies&) = delete;

    const std::string& fileName() const { return m_fileName; }
    const std::filesystem::path& folder(Candidate candidate) const { return m_folders.at(candidate); }

    // A copy of `file` in every folder. Removed first: MinGW's copy_file will not overwrite.
    void plant(const std::filesystem::path& file) const {
        for (const auto& entry : m_folders) {
            std::filesystem::remove(entry.second / m_fileName);
            std::filesystem::copy_file(file, entry.second / m_fileName);
        }
    }

    // Each load's copy in turn until a load fails; a copy still mapped afterwards fails the test.
    Order inTurn(const std::function<Taken()>& load) const {
        Order order;
        for (std::size_t round = 0; round <= m_folders.size(); ++round) {
            const Taken taken = load();
            for (const auto& entry : m_folders) {
                EXPECT_FALSE(isMapped(entry.second / m_fileName)) << "stayed mapped: " << candidateText(entry.first);
            }
            if (!taken.file) {
                order.finalCode = taken.code;
                break;
            }
            const auto found = std::find_if(m_folders.begin(), m_folders.end(), [&](const auto& entry) {
                std::error_code ignored;
                return std::filesystem::equivalent(entry.second / m_fileName, *taken.file, ignored);
            });
            if (found == m_folders.end()) {
                ADD_FAILURE() << "a copy from no planted folder: " << taken.file->u8string();
                break;
            }
            order.candidates.push_back(found->first);
            std::filesystem::remove(found->second / m_fileName);
        }
        return order;
    }

private:
    std::string m_fileName;
    std::map<Candidate, std::filesystem::path> m_folders;
};

// What a row loads in, while it lives: its current folder, its first PATH entry, its added folder,
// and SetDllDirectoryW's folder for the rows that ask for it.
class RowScene {
public:
    RowScene(const SearchOrderRow& row, const PlantedCopies& copies)
        : m_here(copies.folder(Candidate::currentFolder)),
          m_path(copies.folder(Candidate::pathEntry)),
          m_added(DllDirectory::add(pathOf(copies.folder(Candidate::addedFolder)))) {
        if (row.setDllDirectory) {
            m_set.emplace(copies.folder(Candidate::setDllDirectory));
        }
    }

private:
    ScopedCurrentFolder m_here;
    ScopedPathFront m_path;
    DllDirectory m_added;
    std::optional<ScopedSetDllDirectory> m_set;
};

} // namespace storage::sharedlib::testkit

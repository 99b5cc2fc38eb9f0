#pragma once

// Copies of one library planted in the search-order table's folders, and the order in which loads
// take them: each load's copy is recorded, with the copy the diagnosis names just before, then
// removed before the next load, until one fails.

#include "../support/Fixtures.h"
#include "RestrictedSearchSupport.h"
#include "SearchOrderTable.h"

#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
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
    // The copy the diagnosis named before each load, and what it said after the last.
    std::vector<Candidate> diagnosed;
    bool diagnosedNoneAtTheEnd = false;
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

    // The planted folder that holds `file`, if any.
    std::optional<Candidate> candidateOf(const std::filesystem::path& file) const {
        for (const auto& entry : m_folders) {
            std::error_code ignored;
            if (std::filesystem::equivalent(entry.second / m_fileName, file, ignored)) {
                return entry.first;
            }
        }
        return std::nullopt;
    }

    // Each load's copy in turn until a load fails; a copy still mapped afterwards fails the test. With
    // `diagnose`, the copy the diagnosis names is recorded before each load, and must be the one the
    // load then takes.
    Order inTurn(const std::function<Taken()>& load, const std::function<Taken()>& diagnose = {}) const {
        Order order;
        for (std::size_t round = 0; round <= m_folders.size(); ++round) {
            const Taken named = diagnose ? diagnose() : Taken();
            const Taken taken = load();
            if (diagnose) {
                if (named.file) {
                    const std::optional<Candidate> candidate = candidateOf(*named.file);
                    EXPECT_TRUE(candidate.has_value())
                        << "the diagnosis named no planted copy: " << named.file->u8string();
                    if (candidate) {
                        order.diagnosed.push_back(*candidate);
                    }
                    EXPECT_TRUE(taken.file && candidateOf(*taken.file) == candidate)
                        << "round " << round << ": the diagnosis named " << named.file->u8string() << ", the load took "
                        << (taken.file ? taken.file->u8string() : "none");
                } else {
                    order.diagnosedNoneAtTheEnd = !taken.file;
                    EXPECT_FALSE(taken.file) << "round " << round << ": the diagnosis named none (" << named.code
                                             << "), the load took " << taken.file->u8string();
                }
            }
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

// The copy diagnoseLoad names for a name the flags resolve: the file, or the code it refuses with,
// or 126 when the name is missing.
inline Taken diagnosedByName(const std::string& name, SearchFlags flags) {
    ErrorCode error;
    const LoadDiagnosis diagnosis = diagnoseLoad(Path::fromUtf8(name), flags, error);
    if (error) {
        return Taken{std::nullopt, error.value()};
    }
    if (diagnosis.tree.empty() || diagnosis.tree.front().found != DependencyNode::Found::file) {
        return Taken{std::nullopt, 126};
    }
    return Taken{std::filesystem::u8path(diagnosis.tree.front().file), 0};
}

// The copy diagnoseLoad names for `importer`'s dependency `dll` under the flags.
inline Taken diagnosedDependency(const std::filesystem::path& importer, const std::string& dll, SearchFlags flags) {
    ErrorCode error;
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(importer), flags, error);
    if (error) {
        return Taken{std::nullopt, error.value()};
    }
    for (const DependencyNode& node : diagnosis.tree) {
        if (node.depth == 1 && node.name == dll) {
            return node.found == DependencyNode::Found::file ? Taken{std::filesystem::u8path(node.file), 0}
                                                             : Taken{std::nullopt, 126};
        }
    }
    return Taken{std::nullopt, -1};
}

// A name of the same length as the one the table's importer was linked with ("kxwhich.dll"), of
// this process's own: copies go into folders every test process shares (System32 under Wine).
inline std::string plantedDllName(const std::filesystem::path& unique) {
    char name[16];
    std::snprintf(name, sizeof name, "kx%05zx.dll", std::hash<std::string>()(unique.u8string()) & 0xFFFFFU);
    return name;
}

// The table's importer (built with MinGW: `built`), written into `folder` needing `dllName` in place
// of the name it was linked with.
inline std::filesystem::path writeImporter(const std::filesystem::path& built, const std::filesystem::path& folder,
                                           const std::string& dllName) {
    std::ifstream in(built, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string linked = "kxwhich.dll";
    const std::size_t at = bytes.find(linked);
    if (at == std::string::npos || bytes.find(linked, at + 1) != std::string::npos || dllName.size() != linked.size()) {
        throw std::runtime_error("the importer does not name kxwhich.dll exactly once");
    }
    bytes.replace(at, linked.size(), dllName);
    const std::filesystem::path file = folder / "needswhich.dll";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// The table's folders a test can write, each a folder of `dir` but the program's; the system's own
// folders are the caller's to add where it may plant copies there.
inline std::map<Candidate, std::filesystem::path> writableFolders(const TempDir& dir) {
    return {
        {Candidate::libraryFolder, dir.makeFolders("lib")},     {Candidate::programFolder, programFolder()},
        {Candidate::currentFolder, dir.makeFolders("current")}, {Candidate::pathEntry, dir.makeFolders("path")},
        {Candidate::addedFolder, dir.makeFolders("added")},     {Candidate::setDllDirectory, dir.makeFolders("set")}};
}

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

#pragma once

// What the search-order tests change about the process, each put back when the object goes.

#include "../support/Platform.h"
#include "../support/ProcessState.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace storage::sharedlib::testkit {

inline std::string libraryFile(const std::string& stem) { return stem + (onWindows ? ".dll" : ".so"); }

// A copy outside the test's own folders, such as beside the program.
class ScopedFileCopy {
public:
    ScopedFileCopy(const std::filesystem::path& from, std::filesystem::path to) : m_path(std::move(to)) {
        std::filesystem::copy_file(from, m_path, std::filesystem::copy_options::overwrite_existing);
    }
    ~ScopedFileCopy() {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    ScopedFileCopy(const ScopedFileCopy&) = delete;
    ScopedFileCopy& operator=(const ScopedFileCopy&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace storage::sharedlib::testkit

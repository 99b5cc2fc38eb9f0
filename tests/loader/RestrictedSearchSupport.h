#pragma once

// What the search-order tests change about the process, each put back when the object goes.

#include "../support/Platform.h"
#include "../support/ProcessState.h"

#include <kernel32/Kernel32.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// SetDllDirectoryW's folder for as long as the object lives, then none.
class ScopedSetDllDirectory {
public:
    explicit ScopedSetDllDirectory(const std::filesystem::path& folder) { SetDllDirectoryW(folder.wstring().c_str()); }
    ~ScopedSetDllDirectory() { SetDllDirectoryW(nullptr); }
    ScopedSetDllDirectory(const ScopedSetDllDirectory&) = delete;
    ScopedSetDllDirectory& operator=(const ScopedSetDllDirectory&) = delete;
};

#if defined(_WIN32)
// The system reads PATH at each load, so a test may change it in flight.
class ScopedPathFront {
public:
    explicit ScopedPathFront(const std::filesystem::path& folder) {
        std::vector<WCHAR> buffer(32768);
        const DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
        m_hadPath = length != 0;
        m_previous.assign(buffer.data(), length);
        const std::wstring front = folder.wstring() + (m_hadPath ? L";" + m_previous : std::wstring());
        SetEnvironmentVariableW(L"PATH", front.c_str());
    }
    ~ScopedPathFront() { SetEnvironmentVariableW(L"PATH", m_hadPath ? m_previous.c_str() : nullptr); }
    ScopedPathFront(const ScopedPathFront&) = delete;
    ScopedPathFront& operator=(const ScopedPathFront&) = delete;

private:
    bool m_hadPath = false;
    std::wstring m_previous;
};
#else
// PATH names the folder first while the object lives; the stand-in's loads never read it.
class ScopedPathFront {
public:
    explicit ScopedPathFront(const std::filesystem::path& folder) {
        const char* previous = std::getenv("PATH");
        m_hadPath = previous != nullptr;
        m_previous = m_hadPath ? previous : "";
        ::setenv("PATH", (folder.string() + (m_hadPath ? ":" + m_previous : std::string())).c_str(), 1);
    }
    ~ScopedPathFront() {
        if (m_hadPath) {
            ::setenv("PATH", m_previous.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPathFront(const ScopedPathFront&) = delete;
    ScopedPathFront& operator=(const ScopedPathFront&) = delete;

private:
    bool m_hadPath = false;
    std::string m_previous;
};
#endif

} // namespace storage::sharedlib::testkit

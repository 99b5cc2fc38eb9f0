#pragma once

// What every driver here needs: the fixture's paths and names, and copies of it that the
// process has never mapped.

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kxbench {

inline const char* const pluginFile = KX_BENCH_PLUGIN;
inline const char* const hitName = "kxbench_add";
inline const char* const missName = "kxbench_absent";
// A folder that is never there, so a failed load costs a path walk and no file read.
inline const char* const missingFile = "/nonexistent-kxbench/libkxbench_missing.so";

// Makes the compiler produce `value` without letting it see where the value goes.
template <class T>
void keep(T value) {
    asm volatile("" : : "r"(value) : "memory");
}

// Every library here is opened as the kernel32 stand-in opens it.
constexpr int openFlags = RTLD_NOW | RTLD_LOCAL;

// True while the process has `file` mapped; asks without loading it.
inline bool isMapped(const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// Copies of the fixture in a folder of their own. A copy is another file, so loading it
// maps it anew; unloaded again, it is unmapped, so cycling through the pool keeps every
// load a real mapping while the copying stays out of the timed loop.
class CopyPool {
public:
    explicit CopyPool(std::size_t count) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kxbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder for the fixture copies");
        }
        m_folder = pattern;
        for (std::size_t i = 0; i < count; ++i) {
            const auto copy = m_folder / ("libkxbench_copy" + std::to_string(i) + ".so");
            std::filesystem::copy_file(pluginFile, copy);
            m_files.push_back(copy.string());
        }
    }
    ~CopyPool() {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    const std::vector<std::string>& files() const { return m_files; }
    bool anyMapped() const {
        for (const std::string& file : m_files) {
            if (isMapped(file)) {
                return true;
            }
        }
        return false;
    }

private:
    std::filesystem::path m_folder;
    std::vector<std::string> m_files;
};

} // namespace kxbench

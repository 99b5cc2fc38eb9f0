#include "Fixtures.h"

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <random>

namespace storage::sharedlib::testing {

bool isMapped(const std::filesystem::path& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

TempDir::TempDir() {
    static std::atomic<unsigned> serial{0};
    std::random_device seed;
    m_path = std::filesystem::temp_directory_path() /
             ("kxsharedlib-test-" + std::to_string(seed()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = m_path / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::filesystem::path TempDir::copy(const std::filesystem::path& from, const std::string& name) const {
    auto file = m_path / name;
    std::filesystem::copy_file(from, file, std::filesystem::copy_options::overwrite_existing);
    return file;
}

std::filesystem::path pluginFixture() { return KX_FIXTURE_PLUGIN; }
std::filesystem::path unresolvedFixture() { return KX_FIXTURE_UNRESOLVED; }
std::filesystem::path needsMissingFixture() { return KX_FIXTURE_NEEDS_MISSING; }

} // namespace storage::sharedlib::testing

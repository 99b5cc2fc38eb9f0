#pragma once

// Real libraries and files for the loader tests.

#include "ProcessState.h"

#include <storage/sharedlib/Path.h>

#include <filesystem>
#include <string>

namespace storage::sharedlib::testkit {

inline Path pathOf(const std::filesystem::path& file) { return Path::fromUtf8(file.u8string()); }

// A folder of the test's own, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Names are UTF-8 and may hold folders; the folders must exist, see makeFolders.
    std::filesystem::path write(const std::string& name, const std::string& content) const;
    // A fresh copy of a fixture library, for tests that leave it mapped or need it unmapped.
    std::filesystem::path copy(const std::filesystem::path& from, const std::string& name) const;
    // Makes the folders of `name`, however long the path they give.
    std::filesystem::path makeFolders(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

std::filesystem::path pluginFixture();
// The plugin, with fixture_location_at_load(): what locationOf answered from its own constructor.
std::filesystem::path locationAtLoadFixture();
std::filesystem::path unresolvedFixture();
std::filesystem::path needsMissingFixture();
// Calls the function given to its fixture_call_on_unload from a static destructor.
std::filesystem::path unloadCallbackFixture();
// Hands out objects through a factory (tests/fixtures/WidgetApi.h).
std::filesystem::path widgetFixture();
// Exports fixture_error_mode_at_load(): the loading thread's error mode while it was loaded.
std::filesystem::path errorModeFixture();

// A path as the build names it, as this program reaches it: under Wine, through the drive Wine maps
// onto the build machine's files.
std::filesystem::path fromBuildMachine(const char* utf8);

// The folder of the running program's file.
std::filesystem::path programFolder();

#if defined(_WIN32)
// System32, as the system reports it.
std::filesystem::path systemFolder();

// plug.dll, which imports dep.dll, with the genuine dep.dll beside it; and a planted dep.dll.
std::filesystem::path plugFixture();
std::filesystem::path genuineDepFixture();
std::filesystem::path plantedDepFixture();
// Exports named, ordinal-only (NONAME) and forwarded, from a .def file.
std::filesystem::path ordinalsFixture();
#else
// A library in the folder the restricted loader's test has on LD_LIBRARY_PATH.
std::filesystem::path plantedFixture();
#endif

} // namespace storage::sharedlib::testkit

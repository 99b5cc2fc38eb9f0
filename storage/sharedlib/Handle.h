#pragma once

// One load of one library: its path, a share of its loader, the native handle and whether
// it is to be unloaded. Made only by std::make_shared and held by shared_ptr; the last
// share to go unloads the library unless it was detached or its load failed. The
// look-ups and detach may run on several threads at once. An address found stays valid
// while the library is loaded: until the last share goes, or for good once detached.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Ordinal.h>
#include <storage/sharedlib/Path.h>

#include <atomic>
#include <memory>
#include <string>

namespace storage::sharedlib::detail {

class KXSTORAGESHAREDLIB_API Handle {
public:
    // Loads the library through `loader`; a failure is only in `error`, and leaves a handle
    // that holds nothing. Throws std::invalid_argument for an empty loader.
    Handle(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader);
    ~Handle();

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The library stays loaded for the rest of the process; look-ups keep working.
    void detach();

    // Null with `error` written when the loader finds nothing; `error` untouched otherwise.
    void* findSymbol(const std::string& name, ErrorCode& error) const;
    // Throws SharedLibraryException (carrying the path and `name`) when the loader reports a failure.
    void* findSymbol(const std::string& name) const;

    // The export `ordinal` names, as the loader finds it: null with `error` written, its text led by
    // "#n", when there is none; 127 for an ordinal outside 1 to 65535, before the system is asked. Only
    // the library's own loaders look up by ordinal: through a loader of your own it fails with 50
    // (ERROR_NOT_SUPPORTED), or 6 after a failed load.
    void* findSymbol(Ordinal ordinal, ErrorCode& error) const;
    // Throws SharedLibraryException (carrying the path and "#n" as the symbol) where the first form writes `error`.
    void* findSymbol(Ordinal ordinal) const;

    // The file the system mapped for the native handle, as the loader answers it; an empty path with
    // `error` written when the system knows no module by it (6 after a failed load), or 50
    // (ERROR_NOT_SUPPORTED) when the loader cannot say: only the library's own loaders can.
    Path location(ErrorCode& error) const;
    // Throws SharedLibraryException (carrying the path) where the first form writes `error`.
    Path location() const;

private:
    const DynamicLoader& getLoader() const;
    void* loadLibrary(const Path& path, ErrorCode& error) const;
    bool isAttached() const;
    void setAttached(bool attached);

    Path m_libraryPath;
    std::shared_ptr<DynamicLoader> m_loader;
    void* m_library;
    std::atomic<bool> m_attached;
};

} // namespace storage::sharedlib::detail

#pragma once

// The loader that cannot be led to a planted DLL: LoadLibraryExW with a search that leaves out
// the current folder and PATH, relative paths with a folder part refused, no hard-error dialogs.
// Traced like the library's plain loader, on a channel and logger of its own; it holds no other
// state, so one loader serves any number of threads at once.

#include <storage/sharedlib/DynamicLoader.h>

#include <foundation/log/DiagnosticLogger.h>

namespace storage::sharedlib::windows {

class RestrictedSearchLoaderImpl : public DynamicLoader {
public:
    RestrictedSearchLoaderImpl();

    void* load(const Path& libraryPath, ErrorCode& error) const override;
    void* find(void* library, const std::string& name, ErrorCode& error) const override;
    void unload(void* library, ErrorCode& error) const override;
    ~RestrictedSearchLoaderImpl() override;

private:
    mutable foundation::log::basic_diagnostic_logger<char> m_logger;
};

} // namespace storage::sharedlib::windows

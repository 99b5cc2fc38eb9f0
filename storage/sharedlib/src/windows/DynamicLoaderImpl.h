#pragma once

// The library's loader: LoadLibraryW, GetProcAddress and FreeLibrary, each call traced
// on a logger of the loader's own. It holds no other state, so one loader serves any
// number of threads at once.

#include <storage/sharedlib/DynamicLoader.h>

#include <foundation/log/DiagnosticLogger.h>

namespace storage::sharedlib::windows {

class DynamicLoaderImpl : public DynamicLoader {
public:
    DynamicLoaderImpl();

    void* load(const Path& libraryPath, ErrorCode& error) const override;
    void* find(void* library, const std::string& name, ErrorCode& error) const override;
    void unload(void* library, ErrorCode& error) const override;
    ~DynamicLoaderImpl() override;

private:
    mutable foundation::log::basic_diagnostic_logger<char> m_logger;
};

} // namespace storage::sharedlib::windows

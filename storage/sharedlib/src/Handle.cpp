#include <storage/sharedlib/Handle.h>

#include "LoaderExtension.h"
#include "Raise.h"

#include <stdexcept>

namespace storage::sharedlib::detail {

namespace {

std::shared_ptr<DynamicLoader> requireLoader(std::shared_ptr<DynamicLoader> loader) {
    if (!loader) {
        throw std::invalid_argument("storage::sharedlib: a library cannot be loaded without a loader "
                                    "(the std::shared_ptr<DynamicLoader> is empty)");
    }
    return loader;
}

} // namespace

Handle::Handle(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader)
    : m_libraryPath(path),
      m_loader(requireLoader(std::move(loader))),
      // The loader gets our own copy: it lives as long as the handle, the caller's may not.
      m_library(loadLibrary(m_libraryPath, error)),
      m_attached(false) {
    if (m_library != nullptr) {
        m_attached.store(true);
    }
}

Handle::~Handle() {
    if (isAttached() && m_library != nullptr) {
        ErrorCode ignored;
        try {
            getLoader().unload(m_library, ignored);
        } catch (...) {
            // A loader of the caller's, or its tracing, may throw; a destructor must not.
        }
        m_library = nullptr;
    }
}

void Handle::detach() { setAttached(false); }

void* Handle::findSymbol(const std::string& name, ErrorCode& error) const {
    return getLoader().find(m_library, name, error);
}

void* Handle::findSymbol(const std::string& name) const {
    ErrorCode error;
    void* address = findSymbol(name, error);
    if (error) {
        raiseSharedLibraryException(error, m_libraryPath, &name);
    }
    return address;
}

void* Handle::findSymbol(Ordinal ordinal, ErrorCode& error) const {
    if (const LoaderExtension* own = ownLoaderExtension(getLoader())) {
        return own->findOrdinal(m_library, ordinal, error);
    }
    return callersLoaderOrdinal(m_library, ordinal, error);
}

void* Handle::findSymbol(Ordinal ordinal) const {
    ErrorCode error;
    void* address = findSymbol(ordinal, error);
    if (error) {
        const std::string name = ordinal.text();
        raiseSharedLibraryException(error, m_libraryPath, &name);
    }
    return address;
}

Path Handle::location(ErrorCode& error) const {
    // Asked of the loader, whose handles they are: a caller's loader may hand out anything.
    const LoaderExtension* own = ownLoaderExtension(getLoader());
    if (own != nullptr) {
        return own->moduleFile(m_library, error);
    }
    return callersLoaderModuleFile(m_library, error);
}

Path Handle::location() const {
    ErrorCode error;
    Path location = this->location(error);
    if (error) {
        raiseSharedLibraryException(error, m_libraryPath, nullptr);
    }
    return location;
}

const DynamicLoader& Handle::getLoader() const { return *m_loader; }

void* Handle::loadLibrary(const Path& path, ErrorCode& error) const { return getLoader().load(path, error); }

bool Handle::isAttached() const { return m_attached.load(); }

void Handle::setAttached(bool attached) { m_attached.store(attached); }

} // namespace storage::sharedlib::detail

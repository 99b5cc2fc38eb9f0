#include <storage/sharedlib/SharedLibrary.h>

#include "Raise.h"

namespace storage::sharedlib {

namespace {

// The same value the system loader reports for a module handle that is not there.
constexpr int noLibraryHeld = 6;
const char* const noLibraryHeldMessage = "the SharedLibrary holds no library (it is empty, closed or moved from)";

} // namespace

SharedLibrary::SharedLibrary(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader)
    : m_handle(std::make_shared<detail::Handle>(path, error, std::move(loader))) {}

SharedLibrary SharedLibrary::load(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader) {
    return SharedLibrary(path, error, std::move(loader));
}

SharedLibrary SharedLibrary::load(const Path& path, std::shared_ptr<DynamicLoader> loader) {
    ErrorCode error;
    SharedLibrary library(path, error, std::move(loader));
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return library;
}

SharedLibrary::SharedLibrary() = default;

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : m_handle(std::move(other.m_handle)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        std::shared_ptr<detail::Handle> previous = std::move(m_handle);
        m_handle = std::move(other.m_handle);
        // Dropped last, so the library this object held is unloaded after the hand-over.
        previous.reset();
    }
    return *this;
}

SharedLibrary::~SharedLibrary() = default;

void SharedLibrary::close() {
    // Declared first, so it is released after the lock: the last unload runs the library's
    // destructors, and one that calls back into this object must find it empty, not locked.
    std::shared_ptr<detail::Handle> released;
    const std::lock_guard<std::mutex> lock(m_mutex);
    released = std::move(m_handle);
}

void SharedLibrary::detach() {
    // Only the flag changes and no share is taken or dropped, so nothing is unloaded here;
    // the lock keeps a concurrent close from releasing the handle under our feet.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handle) {
        m_handle->detach();
    }
}

void* SharedLibrary::findSymbol(const std::string& name, ErrorCode& error) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        error = ErrorCode(noLibraryHeld, noLibraryHeldMessage);
        return nullptr;
    }
    return m_handle->findSymbol(name, error);
}

void* SharedLibrary::findSymbol(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        detail::raiseSharedLibraryException(ErrorCode(noLibraryHeld, noLibraryHeldMessage), Path(), &name);
    }
    return m_handle->findSymbol(name);
}

std::shared_ptr<void> SharedLibrary::shareSymbol(const std::string& name, ErrorCode& error) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        error = ErrorCode(noLibraryHeld, noLibraryHeldMessage);
        return nullptr;
    }
    void* address = m_handle->findSymbol(name, error);
    if (address == nullptr) {
        return nullptr;
    }
    // The one count increment an importSymbol costs; a call through the Symbol costs none.
    return std::shared_ptr<void>(m_handle, address);
}

std::shared_ptr<void> SharedLibrary::shareSymbol(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        detail::raiseSharedLibraryException(ErrorCode(noLibraryHeld, noLibraryHeldMessage), Path(), &name);
    }
    void* address = m_handle->findSymbol(name);
    if (address == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<void>(m_handle, address);
}

Path SharedLibrary::location(ErrorCode& error) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        error = ErrorCode(noLibraryHeld, noLibraryHeldMessage);
        return Path();
    }
    return m_handle->location(error);
}

Path SharedLibrary::location() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) {
        detail::raiseSharedLibraryException(ErrorCode(noLibraryHeld, noLibraryHeldMessage), Path(), nullptr);
    }
    return m_handle->location();
}

SharedLibrary::operator BoolType() const {
    return m_handle ? &SharedLibrary::ThisTypeDoesNotSupportComparisons : nullptr;
}

void SharedLibrary::ThisTypeDoesNotSupportComparisons() const {}

} // namespace storage::sharedlib

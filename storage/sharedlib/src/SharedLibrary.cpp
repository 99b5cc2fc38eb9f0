#include <storage/sharedlib/SharedLibrary.h>

#include "HeldHandle.h"
#include "Raise.h"

namespace storage::sharedlib {

namespace {

using detail::Handle;
using detail::onHeldHandle;

// The one count increment an importSymbol costs; a call through the Symbol costs none.
std::shared_ptr<void> share(const std::shared_ptr<Handle>& handle, void* address) {
    if (address == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<void>(handle, address);
}

} // namespace

SharedLibrary::SharedLibrary(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader)
    : m_handle(std::make_shared<detail::Handle>(path, error, std::move(loader))) {}

SharedLibrary SharedLibrary::load(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader) {
    return SharedLibrary(path, error, std::move(loader));
}

SharedLibrary SharedLibrary::load(const Path& path, std::shared_ptr<DynamicLoader> loader) {
    // Alive while `library` holds its share, past the exception's making.
    const DynamicLoader* const used = loader.get();
    ErrorCode error;
    SharedLibrary library(path, error, std::move(loader));
    if (error) {
        detail::raiseLoadFailure(error, path, *used);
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
    return onHeldHandle(m_mutex, m_handle, &error, &name,
                        [&](const std::shared_ptr<Handle>& handle) { return handle->findSymbol(name, error); });
}

void* SharedLibrary::findSymbol(const std::string& name) const {
    return onHeldHandle(m_mutex, m_handle, nullptr, &name,
                        [&](const std::shared_ptr<Handle>& handle) { return handle->findSymbol(name); });
}

std::shared_ptr<void> SharedLibrary::shareSymbol(const std::string& name, ErrorCode& error) const {
    return onHeldHandle(m_mutex, m_handle, &error, &name, [&](const std::shared_ptr<Handle>& handle) {
        return share(handle, handle->findSymbol(name, error));
    });
}

std::shared_ptr<void> SharedLibrary::shareSymbol(const std::string& name) const {
    return onHeldHandle(m_mutex, m_handle, nullptr, &name,
                        [&](const std::shared_ptr<Handle>& handle) { return share(handle, handle->findSymbol(name)); });
}

void* SharedLibrary::findSymbol(Ordinal ordinal, ErrorCode& error) const {
    return onHeldHandle(m_mutex, m_handle, &error, nullptr,
                        [&](const std::shared_ptr<Handle>& handle) { return handle->findSymbol(ordinal, error); });
}

void* SharedLibrary::findSymbol(Ordinal ordinal) const {
    const std::string name = ordinal.text();
    return onHeldHandle(m_mutex, m_handle, nullptr, &name,
                        [&](const std::shared_ptr<Handle>& handle) { return handle->findSymbol(ordinal); });
}

std::shared_ptr<void> SharedLibrary::shareSymbol(Ordinal ordinal, ErrorCode& error) const {
    return onHeldHandle(m_mutex, m_handle, &error, nullptr, [&](const std::shared_ptr<Handle>& handle) {
        return share(handle, handle->findSymbol(ordinal, error));
    });
}

std::shared_ptr<void> SharedLibrary::shareSymbol(Ordinal ordinal) const {
    const std::string name = ordinal.text();
    return onHeldHandle(m_mutex, m_handle, nullptr, &name, [&](const std::shared_ptr<Handle>& handle) {
        return share(handle, handle->findSymbol(ordinal));
    });
}

std::shared_ptr<void> SharedLibrary::libraryShare(ErrorCode& error) const {
    return onHeldHandle(m_mutex, m_handle, &error, nullptr,
                        [](const std::shared_ptr<Handle>& handle) { return std::shared_ptr<void>(handle); });
}

Path SharedLibrary::location(ErrorCode& error) const {
    return onHeldHandle(m_mutex, m_handle, &error, nullptr,
                        [&](const std::shared_ptr<Handle>& handle) { return handle->location(error); });
}

Path SharedLibrary::location() const {
    return onHeldHandle(m_mutex, m_handle, nullptr, nullptr,
                        [](const std::shared_ptr<Handle>& handle) { return handle->location(); });
}

SharedLibrary::operator BoolType() const {
    return m_handle ? &SharedLibrary::ThisTypeDoesNotSupportComparisons : nullptr;
}

void SharedLibrary::ThisTypeDoesNotSupportComparisons() const {}

namespace detail {

ErrorCode symbolHoldsNoLibrary() {
    return ErrorCode(noLibraryHeld, "the Symbol holds no library (it is empty: made empty, moved from, or from a "
                                    "failed look-up), so it can keep none loaded");
}

void raiseAdoptFailure(const ErrorCode& error) { raiseSharedLibraryException(error, Path(), nullptr); }

} // namespace detail

} // namespace storage::sharedlib

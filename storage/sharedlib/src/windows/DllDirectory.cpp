#include <storage/sharedlib/DllDirectory.h>

#include "Raise.h"
#include "SystemError.h"
#include <NulScan.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

#include <list>
#include <mutex>

namespace storage::sharedlib {

namespace detail {

struct HeldDllDirectory {
    DLL_DIRECTORY_COOKIE cookie;
    Path folder;
};

} // namespace detail

namespace {

// Every folder the objects hold, newest first. The system is called outside the lock: a library's
// DllMain, run under the system's loader lock, may add or remove a folder of its own.
struct HeldFolders {
    std::mutex lock;
    std::list<detail::HeldDllDirectory> entries;
};

// Never destroyed: an object may be destroyed at exit, after the statics.
HeldFolders& registry() {
    static auto* const held = new HeldFolders;
    return *held;
}

} // namespace

DllDirectory DllDirectory::add(const Path& folder, ErrorCode& error) {
    const std::u16string& text = folder.text();
    if (text.empty()) {
        // No folder at all; Wine's AddDllDirectory would read a null one and crash.
        windows::failWith(ERROR_INVALID_PARAMETER, error);
        return DllDirectory();
    }
    if (detail::containsNul(text.data(), text.size())) {
        // The system would add the folder named by the text before the NUL.
        windows::failWith(ERROR_INVALID_NAME, error);
        return DllDirectory();
    }
    // Everything that can fail to allocate does so before the system has added anything.
    DllDirectory added;
    added.m_folder = folder;
    std::list<detail::HeldDllDirectory> entry;
    entry.push_back(detail::HeldDllDirectory{nullptr, folder});
    const std::wstring accessForm =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
    const DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(accessForm.c_str());
    if (cookie == nullptr) {
        windows::captureLastError(error);
        return DllDirectory();
    }
    entry.front().cookie = cookie;
    detail::HeldDllDirectory* const held = &entry.front();
    HeldFolders& all = registry();
    {
        const std::lock_guard<std::mutex> guard(all.lock);
        all.entries.splice(all.entries.begin(), entry);
    }
    added.m_entry.store(held);
    return added;
}

DllDirectory DllDirectory::add(const Path& folder) {
    ErrorCode error;
    DllDirectory added = add(folder, error);
    if (error) {
        detail::raiseSharedLibraryException(error, folder, nullptr);
    }
    return added;
}

DllDirectory::DllDirectory(DllDirectory&& other) noexcept
    : m_entry(other.m_entry.exchange(nullptr)), m_folder(std::move(other.m_folder)) {}

DllDirectory& DllDirectory::operator=(DllDirectory&& other) noexcept {
    if (this != &other) {
        ErrorCode dropped;
        removeNoThrow(dropped);
        m_entry.store(other.m_entry.exchange(nullptr));
        m_folder = std::move(other.m_folder);
    }
    return *this;
}

DllDirectory::~DllDirectory() {
    ErrorCode dropped;
    removeNoThrow(dropped);
}

void DllDirectory::removeNoThrow(ErrorCode& error) noexcept {
    detail::HeldDllDirectory* const held = m_entry.exchange(nullptr);
    if (held == nullptr) {
        return;
    }
    // Each cookie goes back exactly once: Wine's loader frees it and would read freed memory again.
    if (RemoveDllDirectory(held->cookie) == 0) {
        const DWORD code = GetLastError();
        m_entry.store(held);
        try {
            error.assign(static_cast<int>(code), windows::systemMessage(code));
        } catch (...) {
            // No memory for the text: the code alone still says what failed.
            error.assign(static_cast<int>(code), std::string());
        }
        return;
    }
    HeldFolders& all = registry();
    const std::lock_guard<std::mutex> guard(all.lock);
    for (auto it = all.entries.begin(); it != all.entries.end(); ++it) {
        if (&*it == held) {
            all.entries.erase(it);
            break;
        }
    }
}

void DllDirectory::remove(ErrorCode& error) { removeNoThrow(error); }

void DllDirectory::remove() {
    ErrorCode error;
    removeNoThrow(error);
    if (error) {
        detail::raiseSharedLibraryException(error, m_folder, nullptr);
    }
}

DllDirectory::operator bool() const noexcept { return m_entry.load() != nullptr; }

Path DllDirectory::folder() const { return m_entry.load() != nullptr ? m_folder : Path(); }

std::vector<Path> DllDirectory::heldFolders() {
    HeldFolders& all = registry();
    const std::lock_guard<std::mutex> guard(all.lock);
    std::vector<Path> folders;
    folders.reserve(all.entries.size());
    for (const detail::HeldDllDirectory& entry : all.entries) {
        folders.push_back(entry.folder);
    }
    return folders;
}

} // namespace storage::sharedlib

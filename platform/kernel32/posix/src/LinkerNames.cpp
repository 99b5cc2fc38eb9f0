#include "LinkerNames.h"

#include "SystemAllocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace kernel32::detail {
namespace {

struct FileIdHash {
    std::size_t operator()(const FileId& file) const noexcept {
        return std::hash<std::uint64_t>()(file.inode * 31 + file.device);
    }
};

// The name a file's image was last given, and what is known of whether the linker still has it.
struct GivenName {
    SystemString text;
    int descriptor = -1;
    const void* image = nullptr;
    // Loads with this name under way, each inside the linker's call for it.
    unsigned loads = 0;
    // A module holds the image, so the linker keeps its names.
    bool held = false;
};

using NameMap = std::unordered_map<FileId, GivenName, FileIdHash, std::equal_to<FileId>,
                                   SystemAllocator<std::pair<const FileId, GivenName>>>;

// Never destroyed: libraries still loaded at exit may load and free each other from their destructors.
struct Names {
    NameMap byFile;
    std::uint64_t nextSerial = 1;
};

Names& names() {
    alignas(Names) static unsigned char storage[sizeof(Names)];
    static Names* const instance = ::new (static_cast<void*>(storage)) Names();
    return *instance;
}

NamedLoad* s_loading = nullptr;

// "/proc/self/fd/", then "./" for each 1 and "/" for each 0 of the serial (never 0) in binary from
// its highest 1, then N. The steps change nothing the system opens, and every serial spells a text
// of its own, so the linker has never been given it, however often N comes back; nor by anyone
// else, who would write "/proc/self/fd/N".
void spell(char (&name)[NamedLoad::s_nameSize], int descriptor, std::uint64_t serial) noexcept {
    std::size_t length = 0;
    auto append = [&name, &length](const char* text) {
        for (; *text != '\0'; ++text) {
            name[length++] = *text;
        }
    };
    append("/proc/self/fd/");
    bool started = false;
    for (int bit = 63; bit >= 0; --bit) {
        const bool one = ((serial >> static_cast<unsigned>(bit)) & 1U) != 0;
        started = started || one;
        if (started) {
            append(one ? "./" : "/");
        }
    }
    std::snprintf(name + length, sizeof name - length, "%d", descriptor);
}

// Whether handing the linker `given` again is safe for a file checked through `descriptor`: it must
// either answer with the image mapped from that file, which it surely does while a load or a module
// holds the image, or open that file. Once the image has outlived its last module it may go at any
// moment, so the name's number must then open the checked file: it is the descriptor itself, or a
// copy made at that number, lent for the load. A number taken meanwhile by anything else means a
// new name, which the linker answers with the same image if it is still mapped.
bool reusable(const GivenName& given, int descriptor, int& lent) noexcept {
    if (given.loads > 0 || given.held || given.descriptor == descriptor) {
        return true;
    }
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, given.descriptor);
    if (copy == given.descriptor) {
        lent = copy;
        return true;
    }
    if (copy >= 0) {
        ::close(copy);
    }
    return false;
}

} // namespace

NamedLoad::NamedLoad(const FileId& file, int descriptor, const std::string& path) noexcept
    : m_name{}, m_file(file), m_path(path), m_outer(s_loading) {
    s_loading = this;
    Names& all = names();
    const auto found = all.byFile.find(file);
    if (found != all.byFile.end() && found->second.text.size() < sizeof m_name &&
        reusable(found->second, descriptor, m_lent)) {
        std::memcpy(m_name, found->second.text.c_str(), found->second.text.size() + 1);
        ++found->second.loads;
        return;
    }
    spell(m_name, descriptor, all.nextSerial++);
    try {
        GivenName given;
        given.text = m_name;
        given.descriptor = descriptor;
        given.loads = 1;
        all.byFile.insert_or_assign(file, std::move(given));
    } catch (...) {
        // Without a record the name is new all the same; only a later load cannot reuse it.
        all.byFile.erase(file);
    }
}

NamedLoad::~NamedLoad() {
    s_loading = m_outer;
    if (m_lent >= 0) {
        ::close(m_lent);
    }
    Names& all = names();
    const auto found = all.byFile.find(m_file);
    if (found == all.byFile.end() || found->second.text != m_name) {
        return;
    }
    GivenName& given = found->second;
    if (--given.loads == 0 && !given.held && given.image == nullptr) {
        // Nothing was mapped by this name: the linker has forgotten it.
        all.byFile.erase(found);
    }
}

void NamedLoad::mapped(const void* image) noexcept {
    const auto found = names().byFile.find(m_file);
    if (found != names().byFile.end() && found->second.text == m_name) {
        found->second.image = image;
        found->second.held = true;
    }
}

const std::string* NamedLoad::pathBeingLoaded(const char* linkerName) noexcept {
    for (const NamedLoad* load = s_loading; load != nullptr; load = load->m_outer) {
        if (std::strcmp(load->m_name, linkerName) == 0) {
            return &load->m_path;
        }
    }
    return nullptr;
}

void releaseLinkerName(const FileId& file, const void* image, bool mapped) noexcept {
    Names& all = names();
    const auto found = all.byFile.find(file);
    if (found == all.byFile.end() || found->second.image != image) {
        return;
    }
    if (!mapped && found->second.loads == 0) {
        all.byFile.erase(found);
        return;
    }
    found->second.held = false;
}

void forgetLinkerName(const FileId& file) noexcept { names().byFile.erase(file); }

} // namespace kernel32::detail

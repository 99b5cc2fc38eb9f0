#include "NameSearch.h"

#include "OwnExports.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace kernel32::detail {
namespace {

struct SonameSearch {
    const char* name;
};

const char* sonameOf(const dl_phdr_info& info) noexcept {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_DYNAMIC) {
            continue;
        }
        const auto* entry = mappedAt<ElfW(Dyn)>(info.dlpi_addr + segment.p_vaddr);
        ElfW(Addr) strings = 0;
        bool hasSoname = false;
        ElfW(Xword) soname = 0;
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB) {
                strings = entry->d_un.d_ptr;
            } else if (entry->d_tag == DT_SONAME) {
                soname = entry->d_un.d_val;
                hasSoname = true;
            }
        }
        if (!hasSoname || strings == 0) {
            return nullptr;
        }
        // Relocated in place on most machines, relative to the base on the others.
        if (strings < info.dlpi_addr) {
            strings += info.dlpi_addr;
        }
        return mappedAt<char>(strings) + soname;
    }
    return nullptr;
}

int matchSoname(dl_phdr_info* info, std::size_t /*size*/, void* data) noexcept {
    const char* soname = sonameOf(*info);
    return soname != nullptr && std::strcmp(soname, static_cast<SonameSearch*>(data)->name) == 0 ? 1 : 0;
}

const int s_anchor = 0;

// The linker's own list of folders for a dlopen from this library; read once, kept for good, as
// the linker reads LD_LIBRARY_PATH once at start.
const Dl_serinfo* searchFolders() noexcept {
    static const Dl_serinfo* folders = [] {
        Dl_info self{};
        if (dladdr(&s_anchor, &self) == 0 || self.dli_fname == nullptr) {
            return static_cast<Dl_serinfo*>(nullptr);
        }
        // By the name it is loaded under: the linker finds it without opening a file.
        void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) {
            return static_cast<Dl_serinfo*>(nullptr);
        }
        Dl_serinfo size{};
        Dl_serinfo* list = nullptr;
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0) {
            list = static_cast<Dl_serinfo*>(std::malloc(size.dls_size));
            if (list != nullptr) {
                list->dls_size = size.dls_size;
                list->dls_cnt = size.dls_cnt;
                if (dlinfo(handle, RTLD_DI_SERINFO, list) != 0) {
                    std::free(list);
                    list = nullptr;
                }
            }
        }
        dlclose(handle);
        return list;
    }();
    return folders;
}

} // namespace

bool isLoadedUnder(const std::string& name) noexcept {
    SonameSearch search{name.c_str()};
    return dl_iterate_phdr(matchSoname, &search) != 0;
}

bool nextCandidate(const std::string& name, std::size_t& position, std::string& path) {
    const Dl_serinfo* folders = searchFolders();
    if (folders == nullptr) {
        return false;
    }
    for (; position < folders->dls_cnt; ++position) {
        const Dl_serpath& folder = folders->dls_serpath[position];
        if ((folder.dls_flags & (LA_SER_DEFAULT | LA_SER_CONFIG)) != 0 || folder.dls_name == nullptr) {
            continue;
        }
        std::string candidate = folder.dls_name;
        if (!candidate.empty() && candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        struct stat facts {};
        if (::stat(candidate.c_str(), &facts) == 0) {
            ++position;
            path = std::move(candidate);
            return true;
        }
    }
    return false;
}

} // namespace kernel32::detail

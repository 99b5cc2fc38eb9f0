#include "MappedFile.h"

#include "ModuleTable.h"

namespace kernel32::detail {

bool mappedFileOf(HMODULE module, std::string& utf8Path) {
    ModuleSlot* slot = acquire(module);
    if (slot == nullptr) {
        return false;
    }
    try {
        utf8Path = slot->path;
    } catch (...) {
        release(slot);
        throw;
    }
    release(slot);
    return true;
}

} // namespace kernel32::detail

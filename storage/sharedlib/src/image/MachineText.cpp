#include "MachineText.h"

#include <cinttypes>
#include <cstdio>

namespace storage::sharedlib::image {

std::string machineText(std::uint16_t machine) {
    switch (machine) {
    case 0x014c:
        return "x86";
    case 0x8664:
        return "x86-64";
    case 0xaa64:
        return "ARM64";
    case 0xa641:
        return "ARM64EC";
    case 0xa64e:
        return "ARM64X";
    case 0x01c0:
        return "ARM";
    case 0x01c4:
        return "ARM Thumb-2";
    case 0x0200:
        return "IA-64";
    case 0x5032:
        return "RISC-V 32";
    case 0x5064:
        return "RISC-V 64";
    case 0x6264:
        return "LoongArch 64";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "unknown machine 0x%04" PRIx16, machine);
    return text;
}

} // namespace storage::sharedlib::image

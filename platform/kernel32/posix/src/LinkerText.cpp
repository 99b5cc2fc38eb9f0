#include "LinkerText.h"

#include <elf.h>

#include <cerrno>

namespace kernel32::detail {
namespace {

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

struct MachineName {
    int machine;
    std::string_view name;
};

constexpr MachineName s_machineNames[] = {
    {EM_386, "x86"},       {EM_68K, "m68k"},        {EM_MIPS, "MIPS"},        {EM_PARISC, "PA-RISC"},
    {EM_SPARC, "SPARC"},   {EM_PPC, "PowerPC"},     {EM_PPC64, "PowerPC 64"}, {EM_S390, "s390"},
    {EM_ARM, "ARM"},       {EM_SH, "SuperH"},       {EM_SPARCV9, "SPARC v9"}, {EM_IA_64, "IA-64"},
    {EM_X86_64, "x86-64"}, {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"},     {EM_LOONGARCH, "LoongArch"},
    {EM_ALPHA, "Alpha"},
};

} // namespace

DWORD codeFromLinkerText(std::string_view text) noexcept {
    if (contains(text, "undefined symbol") || (contains(text, "version `") && contains(text, "not found"))) {
        return ERROR_PROC_NOT_FOUND;
    }
    if (contains(text, "File name too long")) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (contains(text, "Permission denied")) {
        return ERROR_ACCESS_DENIED;
    }
    if (contains(text, "Cannot allocate memory") || contains(text, "out of memory")) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (contains(text, "Too many open files")) {
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    if (contains(text, "cannot open shared object file")) {
        return ERROR_MOD_NOT_FOUND;
    }
    constexpr std::string_view badFormat[] = {
        "file too short",
        "invalid ELF header",
        "wrong ELF class",
        "ELF file",
        "ELF load command",
        "nonzero padding in e_ident",
        "only ET_DYN and ET_EXEC can be loaded",
        "cannot dynamically load",
        "cannot read file data",
        "object file has no",
        "failed to map segment",
        "cannot map zero-fill pages",
        "cannot process note segment",
    };
    for (std::string_view phrase : badFormat) {
        if (contains(text, phrase)) {
            return ERROR_BAD_EXE_FORMAT;
        }
    }
    return ERROR_DLL_INIT_FAILED;
}

DWORD codeFromOpenError(int error) noexcept {
    switch (error) {
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_MOD_NOT_FOUND;
    }
}

std::string machineText(int machine, bool sayMachine) {
    std::string number = std::to_string(machine);
    for (const MachineName& known : s_machineNames) {
        if (known.machine == machine) {
            return std::string(known.name) + (sayMachine ? " (machine " : " (") + number + ")";
        }
    }
    return "machine " + number;
}

} // namespace kernel32::detail

#include "Kernel32TestSupport.h"

#include <elf.h>
#include <grp.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace k32test {
namespace {

// An ELF header of either class, padded with zeros, enough for the dynamic linker to judge it.
template <class Header, class ProgramHeader>
std::string elfHeaderOf(unsigned char elfClass, unsigned char data, std::uint16_t machine) {
    std::string bytes(512, '\0');
    Header header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = data;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(ProgramHeader);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

std::string elfHeader(unsigned char elfClass, unsigned char data, std::uint16_t machine) {
    return elfClass == ELFCLASS64 ? elfHeaderOf<Elf64_Ehdr, Elf64_Phdr>(elfClass, data, machine)
                                  : elfHeaderOf<Elf32_Ehdr, Elf32_Phdr>(elfClass, data, machine);
}

#if defined(__x86_64__)
constexpr std::uint16_t kForeignMachine = EM_AARCH64;
constexpr std::uint16_t kHostMachine = EM_X86_64;
constexpr const wchar_t* kMachineNames = L"AArch64 (machine 183), this process needs x86-64 (62)";
#elif defined(__aarch64__)
constexpr std::uint16_t kForeignMachine = EM_X86_64;
constexpr std::uint16_t kHostMachine = EM_AARCH64;
constexpr const wchar_t* kMachineNames = L"x86-64 (machine 62), this process needs AArch64 (183)";
#endif
constexpr unsigned char kForeignClass = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
constexpr unsigned char kNativeData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
constexpr unsigned char kForeignData = kNativeData == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;

// Where the loadable part of the real fixture ends; cutting inside it leaves segments past the end of the file.
std::size_t loadableEnd(const std::string& image) {
    ElfW(Ehdr) header;
    std::memcpy(&header, image.data(), sizeof header);
    std::size_t end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
        }
    }
    return end;
}

struct LoadFailure {
    const char* name;
    std::function<std::wstring(const ScratchDir&)> path;
    DWORD expected;
};

std::ostream& operator<<(std::ostream& out, const LoadFailure& failure) { return out << failure.name; }

std::wstring in(const ScratchDir& scratch, const std::string& name) { return widen(scratch.path() + "/" + name); }

const LoadFailure kLoadFailures[] = {
    {"MissingFile", [](const ScratchDir& s) { return in(s, "libabsent.so"); }, ERROR_MOD_NOT_FOUND},
    {"MissingFolder", [](const ScratchDir& s) { return in(s, "no-such-folder/libabsent.so"); }, ERROR_MOD_NOT_FOUND},
    {"FileUsedAsFolder",
     [](const ScratchDir& s) {
         s.write("plain.txt", "text");
         return in(s, "plain.txt/libabsent.so");
     },
     ERROR_MOD_NOT_FOUND},
    {"BareNameNotOnSearchPath", [](const ScratchDir&) { return std::wstring(L"libk32-surely-absent.so"); },
     ERROR_MOD_NOT_FOUND},
    {"Directory",
     [](const ScratchDir& s) {
         std::filesystem::create_directory(s.path() + "/folder.so");
         return in(s, "folder.so");
     },
     ERROR_ACCESS_DENIED},
    // A FIFO with no writer would block dlopen for good, holding the dynamic linker's lock.
    {"Fifo",
     [](const ScratchDir& s) {
         const std::string fifo = s.path() + "/fifo.so";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return in(s, "fifo.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"EmptyFile",
     [](const ScratchDir& s) {
         s.write("empty.so", "");
         return in(s, "empty.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"ShortTextFile",
     [](const ScratchDir& s) {
         s.write("short.so", "hello\n");
         return in(s, "short.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"TextFile",
     [](const ScratchDir& s) {
         s.write("text.so", std::string(40, 'x') + "\nthis is not a shared object at all, only words\n");
         return in(s, "text.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"TruncatedInsideProgramHeaders",
     [](const ScratchDir& s) {
         s.write("cut-headers.so", readFile(kFixtureOk).substr(0, sizeof(ElfW(Ehdr))));
         return in(s, "cut-headers.so");
     },
     ERROR_BAD_EXE_FORMAT},
    // The dynamic linker maps such a file and then dies of SIGBUS touching it.
    {"TruncatedInsideSegments",
     [](const ScratchDir& s) {
         std::string image = readFile(kFixtureOk);
         s.write("cut-segments.so", image.substr(0, loadableEnd(image) / 2));
         return in(s, "cut-segments.so");
     },
     ERROR_BAD_EXE_FORMAT},
    // A 64-byte file whose program header table starts just below 2^64: the bounds must not wrap.
    {"ProgramHeadersPastTheEndOfTheAddressSpace",
     [](const ScratchDir& s) {
         std::string bytes = elfHeader(sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32, kNativeData, kHostMachine);
         ElfW(Ehdr) header;
         std::memcpy(&header, bytes.data(), sizeof header);
         header.e_phoff = static_cast<decltype(header.e_phoff)>(0) - 8;
         header.e_phnum = 1;
         std::memcpy(bytes.data(), &header, sizeof header);
         s.write("wrapping.so", bytes.substr(0, sizeof header));
         return in(s, "wrapping.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"OtherMachine",
     [](const ScratchDir& s) {
         s.write("machine.so", elfHeader(sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32, kNativeData, kForeignMachine));
         return in(s, "machine.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"OtherClass",
     [](const ScratchDir& s) {
         s.write("class.so", elfHeader(kForeignClass, kNativeData, EM_386));
         return in(s, "class.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"OtherByteOrder",
     [](const ScratchDir& s) {
         s.write("order.so", elfHeader(sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32, kForeignData, EM_X86_64));
         return in(s, "order.so");
     },
     ERROR_BAD_EXE_FORMAT},
    {"MissingDependency", [](const ScratchDir&) { return widen(kFixtureMissingDependency); }, ERROR_MOD_NOT_FOUND},
    {"UnresolvedSymbol", [](const ScratchDir&) { return widen(kFixtureUnresolved); }, ERROR_PROC_NOT_FOUND},
    {"PathTooLong",
     [](const ScratchDir& s) {
         std::wstring path = widen(s.path());
         while (path.size() < 5000) {
             path += L"/abc";
         }
         return path + L"/lib.so";
     },
     ERROR_FILENAME_EXCED_RANGE},
    {"NameTooLong", [](const ScratchDir& s) { return in(s, std::string(300, 'n') + ".so"); },
     ERROR_FILENAME_EXCED_RANGE},
    {"BareNameTooLong", [](const ScratchDir&) { return std::wstring(300, L'n') + L".so"; }, ERROR_FILENAME_EXCED_RANGE},
    {"EmptyName", [](const ScratchDir&) { return std::wstring(); }, ERROR_INVALID_PARAMETER},
};

class LoadFailureTest : public testing::TestWithParam<LoadFailure> {};

TEST_P(LoadFailureTest, FailsWithTheWindowsCodeAndRemembersWhy) {
    ScratchDir scratch;
    std::wstring path = GetParam().path(scratch);
    SetLastError(ERROR_SUCCESS);

    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    DWORD code = GetLastError();
    EXPECT_EQ(code, GetParam().expected);

    std::wstring text = formatMessage(code);
    ASSERT_GE(text.size(), 3U);
    EXPECT_NE(text.find(L". ("), std::wstring::npos) << "no reason in: " << testing::PrintToString(text);
    EXPECT_EQ(text.substr(text.size() - 3), L")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Kernel32, LoadFailureTest, testing::ValuesIn(kLoadFailures), CaseName());

TEST(Kernel32LoadLibrary, NullNameIsAnInvalidParameter) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct BadText {
    const char* name;
    wchar_t bad;
};

std::ostream& operator<<(std::ostream& out, const BadText& text) { return out << text.name; }

const BadText kBadTexts[] = {
    {"HighSurrogate", static_cast<wchar_t>(0xD800)},
    {"LowSurrogate", static_cast<wchar_t>(0xDFFF)},
    {"PastUnicode", static_cast<wchar_t>(0x110000)},
    {"Negative", static_cast<wchar_t>(-1)},
};

class InvalidUnicodeTest : public testing::TestWithParam<BadText> {};

// A lenient conversion would turn the bad character into U+FFFD or '?' and open such a file.
TEST_P(InvalidUnicodeTest, IsAnInvalidNameAndNeverReachesTheFileSystem) {
    ScratchDir scratch;
    std::string image = readFile(kFixtureOk);
    scratch.write("lib\xEF\xBF\xBD.so", image);
    scratch.write("lib?.so", image);
    std::wstring path = widen(scratch.path()) + L"/lib" + GetParam().bad + L".so";
    SetLastError(ERROR_SUCCESS);

    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_NE(formatMessage(ERROR_INVALID_NAME).find(L"Unicode"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernel32, InvalidUnicodeTest, testing::ValuesIn(kBadTexts), CaseName());

TEST(Kernel32LoadLibrary, UnreadableFileIsAccessDenied) {
    ScratchDir scratch;
    std::string file = scratch.write("unreadable.so", readFile(kFixtureOk));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    std::wstring path = widen(file);

    if (geteuid() != 0) {
        EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        return;
    }
    // Root reads everything; a child that gives root up sees what any user sees.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    constexpr int kCannotDropRoot = 250;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(kCannotDropRoot);
        }
        HMODULE module = LoadLibraryW(path.c_str());
        _exit(module == nullptr ? static_cast<int>(GetLastError() & 0xFFU) : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotDropRoot) {
        GTEST_SKIP() << "running as root and cannot drop privileges";
    }
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), ERROR_ACCESS_DENIED);
}

TEST(Kernel32LoadLibrary, MissingDependencyNamesTheDependency) {
    EXPECT_EQ(LoadLibraryW(widen(kFixtureMissingDependency).c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(formatMessage(ERROR_MOD_NOT_FOUND).find(L"libk32_absent_dependency.so"), std::wstring::npos);
}

TEST(Kernel32LoadLibrary, UnresolvedSymbolNamesTheSymbol) {
    EXPECT_EQ(LoadLibraryW(widen(kFixtureUnresolved).c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(formatMessage(ERROR_PROC_NOT_FOUND).find(L"k32_symbol_nobody_defines"), std::wstring::npos);
}

TEST(Kernel32LoadLibrary, OtherMachineIsNamedInsteadOfFileNotFound) {
    ScratchDir scratch;
    std::string file = scratch.write(
        "machine.so", elfHeader(sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32, kNativeData, kForeignMachine));
    EXPECT_EQ(LoadLibraryW(widen(file).c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_NE(formatMessage(ERROR_BAD_EXE_FORMAT).find(kMachineNames), std::wstring::npos)
        << testing::PrintToString(formatMessage(ERROR_BAD_EXE_FORMAT));
}

// The compiler encodes both literals, so a wrong conversion to UTF-8 would miss the file.
TEST(Kernel32LoadLibrary, LoadsFromAPathOutsideAscii) {
    ScratchDir scratch;
    std::filesystem::create_directory(scratch.path() + "/\xC3\xBCn\xC3\xAF-\xE2\x82\xAC-\xF0\x9F\x98\x80");
    scratch.write("\xC3\xBCn\xC3\xAF-\xE2\x82\xAC-\xF0\x9F\x98\x80/libcopy.so", readFile(kFixtureOk));
    std::wstring path = widen(scratch.path()) + L"/\u00FCn\u00EF-\u20AC-\U0001F600/libcopy.so";

    Module module(path);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    auto add = symbolAs<int (*)(int, int)>(GetProcAddress(module.get(), "k32_fixture_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(20, 22), 42);
}

TEST(Kernel32LoadLibrary, BareNameIsSearchedForOnTheLibraryPath) {
    Module libc(std::wstring(L"libc.so.6"));
    ASSERT_NE(libc.get(), nullptr) << GetLastError();
    auto length = symbolAs<std::size_t (*)(const char*)>(GetProcAddress(libc.get(), "strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4U);
}

// Out of descriptors, Windows says so with a code of its own rather than "module not found", whether
// the stand-in or the dynamic linker ran out.
struct DescriptorShortage {
    const char* name;
    std::function<std::wstring()> module;
};

const DescriptorShortage kShortages[] = {
    {"Path", [] { return widen(kFixtureOk); }},
    {"BareNameTheLinkerFinds", [] { return std::wstring(L"libz.so.1"); }},
};

class DescriptorShortageTest : public testing::TestWithParam<DescriptorShortage> {};

TEST_P(DescriptorShortageTest, IsTooManyOpenFilesWithTheWindowsText) {
    if (isMapped("libz.so.1")) {
        GTEST_SKIP() << "libz.so.1 is loaded already, so its load would open nothing";
    }
    const std::wstring module = GetParam().module();
    ChildResult result = runInChild(20, [&module] {
        constexpr rlim_t kLimit = 64;
        rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        while (dup(STDIN_FILENO) >= 0) {
        }
        if (LoadLibraryW(module.c_str()) != nullptr) {
            return 3;
        }
        const DWORD code = GetLastError();
        const std::wstring text = formatMessage(code);
        std::fprintf(stderr, "%u: %ls", static_cast<unsigned>(code), text.c_str());
        return code == ERROR_TOO_MANY_OPEN_FILES && text.rfind(L"The system cannot open the file. (", 0) == 0 &&
                       text.find(L"Too many open files") != std::wstring::npos
                   ? 0
                   : 4;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

INSTANTIATE_TEST_SUITE_P(Kernel32, DescriptorShortageTest, testing::ValuesIn(kShortages), CaseName());

// Windows has no descriptors to run out of, so a module here keeps none open: a host under a soft
// limit of 1,024 (Debian's default) would otherwise stop loading after about a thousand plugins.
// Three times the lowered limit of modules load, through the descriptor a check needs for a moment.
constexpr rlim_t kLoweredLimit = 64;
constexpr std::size_t kLoadCount = 3 * kLoweredLimit;

struct ManyLoads {
    const char* name;
    // The paths to load, in order.
    std::function<std::vector<std::string>(const ScratchDir&)> paths;
    // Each load is freed before the next, rather than all held to the end.
    bool freedAtOnce;
    // Every load gets the one image mapped first, whose data it changes; else each its own image.
    bool oneImage;
};

std::ostream& operator<<(std::ostream& out, const ManyLoads& loads) { return out << loads.name; }

const ManyLoads kManyLoads[] = {
    {"DistinctFilesAllHeld",
     [](const ScratchDir& s) {
         const std::string image = readFile(kFixtureOk);
         std::vector<std::string> paths;
         for (std::size_t i = 0; i < kLoadCount; ++i) {
             paths.push_back(s.write("libcopy" + std::to_string(i) + ".so", image));
         }
         return paths;
     },
     false, false},
    // Every link is another text for the same file: each is opened and checked, and is the same module.
    {"OneFileByManyLinks",
     [](const ScratchDir& s) {
         const std::string target = s.write("libtarget.so", readFile(kFixtureOk));
         std::vector<std::string> paths;
         for (std::size_t i = 0; i < kLoadCount; ++i) {
             paths.push_back(s.path() + "/liblink" + std::to_string(i) + ".so");
             std::filesystem::create_symlink(target, paths.back());
         }
         return paths;
     },
     false, true},
    // Its image outlives every free, so each load finds it by the name the linker already has.
    {"AnImageThatStaysMappedLoadedAndFreedAgain",
     [](const ScratchDir& s) {
         return std::vector<std::string>(kLoadCount, s.write("libkept.so", readFile(kFixtureNeverUnloaded)));
     },
     true, true},
};

class ManyLoadsTest : public testing::TestWithParam<ManyLoads> {};

TEST_P(ManyLoadsTest, KeepNoDescriptorOpen) {
    ScratchDir scratch;
    const std::vector<std::string> paths = GetParam().paths(scratch);
    ChildResult result = runInChild(60, [&paths] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        limit.rlim_cur = kLoweredLimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        std::vector<HMODULE> held;
        std::vector<HMODULE> handles;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            HMODULE module = LoadLibraryW(widen(paths[i]).c_str());
            if (module == nullptr) {
                const DWORD code = GetLastError();
                std::fprintf(stderr, "load %zu of %zu: %u: %ls", i + 1, paths.size(), static_cast<unsigned>(code),
                             formatMessage(code).c_str());
                return 3;
            }
            auto* value = symbolAs<int*>(GetProcAddress(module, "k32_fixture_value"));
            auto read = symbolAs<int (*)()>(GetProcAddress(module, "k32_fixture_read_value"));
            if (value == nullptr || read == nullptr) {
                std::fprintf(stderr, "load %zu: no k32_fixture_value or k32_fixture_read_value", i + 1);
                return 4;
            }
            // The image a load gets is the one mapped from its file: one that stays mapped keeps its data.
            const int expected = 43 + (GetParam().oneImage ? static_cast<int>(i) : 0);
            if (++*value != expected || read() != expected) {
                std::fprintf(stderr, "load %zu: the value is %d, expected %d", i + 1, *value, expected);
                return 5;
            }
            if (std::find(handles.begin(), handles.end(), module) == handles.end()) {
                handles.push_back(module);
            }
            if (GetParam().freedAtOnce) {
                FreeLibrary(module);
            } else {
                held.push_back(module);
            }
        }
        for (HMODULE module : held) {
            FreeLibrary(module);
        }
        const std::size_t expected = GetParam().oneImage ? 1 : paths.size();
        if (!GetParam().freedAtOnce && handles.size() != expected) {
            std::fprintf(stderr, "%zu handles, expected %zu", handles.size(), expected);
            return 6;
        }
        return 0;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

INSTANTIATE_TEST_SUITE_P(Kernel32, ManyLoadsTest, testing::ValuesIn(kManyLoads), CaseName());

} // namespace
} // namespace k32test

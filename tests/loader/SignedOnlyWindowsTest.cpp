#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include <kernel32/Kernel32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <thread>

namespace storage::sharedlib {
namespace {

using ::testing::HasSubstr;
using testkit::isMapped;
using testkit::pathOf;
using testkit::TempDir;

constexpr std::uint32_t trustNoSignature = 0x800B0100;
constexpr std::uint32_t trustBadDigest = 0x80096010;
constexpr std::uint32_t trustSubjectNotTrusted = 0x800B0004;
constexpr std::uint32_t certUntrustedRoot = 0x800B0109;
constexpr std::uint32_t invalidImageHash = 577;
// The file could not be opened for its check: the other party had it open just then.
constexpr std::uint32_t sharingViolation = 32;

// Wine checks a signature's digest and not its chain, so a certificate made here passes; Windows
// also checks the chain, and no root trusts these (inferred: not run on Windows here).
std::uint32_t verdictForOurSigners() { return testkit::underWine() ? 0 : certUntrustedRoot; }

std::filesystem::path fixture(const std::string& relative) {
    return (testkit::fromBuildMachine(KX_SIGNED_FIXTURES) / std::filesystem::u8path(relative)).make_preferred();
}

std::uint32_t codeOf(const ErrorCode& error) { return static_cast<std::uint32_t>(error.value()); }

bool plantedCodeRan() { return GetEnvironmentVariableW(L"KX_PLANTED_DLLMAIN_RAN", nullptr, 0) != 0; }

class SignedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KX_SIGNED_FIXTURES).empty()) {
            GTEST_SKIP() << "the signed DLLs were " << KX_SIGNED_FIXTURES_MISSING;
        }
        SetEnvironmentVariableW(L"KX_PLANTED_DLLMAIN_RAN", nullptr);
    }
};

enum class Pin { none, thumbprintA, subjectA, thumbprintB };

struct TrustCase {
    const char* name;
    const char* file;
    Pin pin;
    SignaturePolicy::Dependencies dependencies;
    // 0: signed as the policy asks, given what the system checks.
    std::uint32_t code;
    const char* says;
    // The file the refusal names, and the function and answer a load gives.
    const char* named;
    const char* function;
    int answer;
    friend void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }
};

SignaturePolicy policyOf(const TrustCase& c) {
    SignaturePolicy policy;
    policy.dependencies = c.dependencies;
    switch (c.pin) {
    case Pin::none:
        break;
    case Pin::thumbprintA:
        policy.thumbprints = {KX_SIGNER_A_THUMBPRINT};
        break;
    case Pin::subjectA:
        policy.subjects = {"KX Test Signer A"};
        break;
    case Pin::thumbprintB:
        policy.thumbprints = {KX_SIGNER_B_THUMBPRINT};
        break;
    }
    return policy;
}

constexpr auto checked = SignaturePolicy::Dependencies::checked;
constexpr auto unchecked = SignaturePolicy::Dependencies::unchecked;

const TrustCase trustCases[] = {
    {"Unsigned", "unsigned/plug.dll", Pin::none, checked, trustNoSignature, "has no Authenticode signature",
     "unsigned/plug.dll", nullptr, 0},
    {"Tampered", "tampered/plug.dll", Pin::none, checked, trustBadDigest, "changed after it was signed",
     "tampered/plug.dll", nullptr, 0},
    {"SignedByAnyone", "signed/plug.dll", Pin::none, checked, 0, "", "", "signed_answer", 42},
    {"SignedByThePinnedThumbprint", "signed/plug.dll", Pin::thumbprintA, checked, 0, "", "", "signed_answer", 42},
    {"SignedByThePinnedSubject", "signed/plug.dll", Pin::subjectA, checked, 0, "", "", "signed_answer", 42},
    {"SignedByAnotherThanThePinned", "signed/plug.dll", Pin::thumbprintB, checked, trustSubjectNotTrusted,
     "signed by \"KX Test Signer A\"", "signed/plug.dll", nullptr, 0},
    {"OtherSignerUnpinned", "other/plug.dll", Pin::none, checked, 0, "", "", "signed_answer", 42},
    {"UnsignedDependency", "deps-unsigned/top.dll", Pin::thumbprintA, checked, trustNoSignature,
     "dep.dll, a dependency of", "deps-unsigned/dep.dll", nullptr, 0},
    {"UnsignedDependencyUnchecked", "deps-unsigned/top.dll", Pin::thumbprintA, unchecked, 0, "", "",
     "signed_through_dependency", 43},
    {"SignedDependency", "deps-signed/top.dll", Pin::thumbprintA, checked, 0, "", "", "signed_through_dependency", 43},
    {"LinkToAnUnsignedFile", "link/plug.dll", Pin::none, checked, trustNoSignature, "has no Authenticode signature",
     "link/plug.dll", nullptr, 0},
};

class SignedOnlyOnWindows : public SignedFixture, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(SignedOnlyOnWindows, LoadsOnlyWhatThePolicyAllowsAndMapsNothingItRefuses) {
    const TrustCase& c = GetParam();
    const std::filesystem::path file = fixture(c.file);
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(pathOf(file), error, signedOnlyLoader(policyOf(c)));
    // What the system itself checks decides the signed cases; the refusals are ours or the digest's.
    const std::uint32_t expected = c.code == 0 ? verdictForOurSigners() : c.code;
    EXPECT_EQ(codeOf(error), expected) << error.toString();
    if (expected == 0) {
        ASSERT_FALSE(error);
        EXPECT_EQ(library.findFunction<int()>(c.function)(), c.answer);
        return;
    }
    EXPECT_THAT(error.message(), HasSubstr(c.says));
    if (c.named[0] != '\0') {
        EXPECT_THAT(error.message(), HasSubstr(pathOf(fixture(c.named)).utf8()));
    }
    EXPECT_FALSE(isMapped(file));
    EXPECT_FALSE(isMapped(fixture(std::string(c.file).substr(0, std::string(c.file).find('/')) + "/dep.dll")));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedOnlyOnWindows, ::testing::ValuesIn(trustCases),
                         [](const ::testing::TestParamInfo<TrustCase>& p) { return std::string(p.param.name); });

// A module already loaded by the same name is handed back by the system without a look at the
// file now at that path: the load must not take it for the file it checked.
TEST_F(SignedFixture, AModuleLoadedBeforeFromAnotherFileAtThePathIsRefused) {
    if (verdictForOurSigners() != 0) {
        GTEST_SKIP() << "no root trusts the test's signers here";
    }
    const TempDir folder;
    const std::filesystem::path target = folder.copy(fixture("planted/plug.dll"), "plug.dll");
    const SharedLibrary planted = SharedLibrary::load(pathOf(target));
    ASSERT_EQ(MoveFileExW(target.c_str(), (target.wstring() + L".old").c_str(), 0), TRUE);
    ASSERT_EQ(CopyFileW(fixture("signed/plug.dll").c_str(), target.c_str(), TRUE), TRUE);
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(pathOf(target), error, signedOnlyLoader());
    EXPECT_EQ(codeOf(error), invalidImageHash) << error.toString();
    EXPECT_THAT(error.message(), HasSubstr("not the file whose signature was checked"));
    // The refused load gave its reference back; the first load's is still there.
    EXPECT_EQ(planted.findFunction<int()>("signed_answer")(), 666);
}

// A trial of the tree's DLLs after a refused load runs their code: through the signed-only loader
// each is checked first, so the refused DLL's DllMain never runs.
TEST_F(SignedFixture, LoadEachThroughTheSignedOnlyLoaderRunsNoCodeItRefuses) {
    const TempDir folder;
    const std::filesystem::path target = folder.copy(fixture("planted/plug.dll"), "plug.dll");
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(target), LoadSearch::restricted);
    ASSERT_TRUE(diagnosis.faults.empty()) << diagnosis.text();

    ErrorCode error;
    const LoadEachResult refused = loadEach(diagnosis, signedOnlyLoader(), error);
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(codeOf(refused.failure), trustNoSignature) << refused.failure.toString();
    EXPECT_EQ(refused.failedName, "plug.dll");
    EXPECT_FALSE(plantedCodeRan());

    // The restricted rules alone run it: what the check above keeps from happening.
    const LoadEachResult ran = loadEach(diagnosis, LoadSearch::restricted, error);
    EXPECT_FALSE(ran.failed) << ran.failure.toString();
    EXPECT_TRUE(plantedCodeRan());
}

// What a load gave while another party renamed files over the path, round by round.
struct Outcomes {
    std::map<std::uint32_t, int> codes;
    int wrongFileLoaded = 0;

    void add(const std::filesystem::path& target) {
        ErrorCode error;
        const SharedLibrary library = SharedLibrary::load(pathOf(target), error, signedOnlyLoader());
        ++codes[codeOf(error)];
        if (!error && library.findFunction<int()>("signed_answer")() != 42) {
            ++wrongFileLoaded;
        }
    }
    std::string text() const {
        std::string out;
        for (const auto& [code, count] : codes) {
            char line[48];
            std::snprintf(line, sizeof line, " 0x%X: %d", static_cast<unsigned>(code), count);
            out += line;
        }
        return out;
    }
};

constexpr int swapRounds = 150;

class SwappedWhileLoading : public SignedFixture {
protected:
    void SetUp() override {
        SignedFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (verdictForOurSigners() != 0) {
            GTEST_SKIP() << "no root trusts the test's signers here";
        }
        target = folder.copy(fixture("signed/plug.dll"), "plug.dll");
        stop = folder.path() / "stop";
    }

    // Every load either maps the signed file or is refused: with a trust code, with a sharing
    // violation while the other party had the file open or, for a swap the share mode could not
    // stop, with the mapped-module check's 577.
    void expectOnlyTheSignedFileLoaded(const Outcomes& outcomes) {
        std::cout << "[ swapped  ] load outcomes:" << outcomes.text() << '\n';
        EXPECT_EQ(outcomes.wrongFileLoaded, 0);
        for (const auto& [code, count] : outcomes.codes) {
            EXPECT_TRUE(code == 0 || code == trustNoSignature || code == sharingViolation || code == invalidImageHash)
                << "0x" << std::hex << code << " " << count << " times";
        }
    }

    const TempDir folder;
    std::filesystem::path target;
    std::filesystem::path stop;
};

TEST_F(SwappedWhileLoading, ByAnotherThreadTheShareModeRefusesTheSwap) {
    std::atomic<bool> done{false};
    std::atomic<long> refused{0};
    std::thread swapper([&] {
        const std::wstring staged = target.wstring() + L".staged";
        const std::wstring sources[] = {fixture("planted/plug.dll").wstring(), fixture("signed/plug.dll").wstring()};
        for (long round = 0; !done; ++round) {
            if (CopyFileW(sources[round % 2].c_str(), staged.c_str(), FALSE) != 0 &&
                MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
                ++refused;
            }
        }
    });
    Outcomes outcomes;
    for (int round = 0; round < swapRounds; ++round) {
        outcomes.add(target);
    }
    done = true;
    swapper.join();
    std::cout << "[ swapped  ] renames refused: " << refused << '\n';
    expectOnlyTheSignedFileLoaded(outcomes);
    EXPECT_EQ(outcomes.codes.count(invalidImageHash), 0U) << "a share mode binds every thread of the process";
    EXPECT_FALSE(plantedCodeRan());
}

TEST_F(SwappedWhileLoading, ByAnotherProcessTheShareModeRefusesTheSwap) {
    std::wstring command = L"\"" + testkit::fromBuildMachine(KX_SWAP_HELPER).wstring() + L"\" \"" + target.wstring() +
                           L"\" \"" + fixture("signed/plug.dll").wstring() + L"\" \"" +
                           fixture("planted/plug.dll").wstring() + L"\" \"" + stop.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_NE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process),
              0)
        << GetLastError();
    Outcomes outcomes;
    for (int round = 0; round < swapRounds; ++round) {
        outcomes.add(target);
    }
    std::ofstream(stop).put('\n');
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    expectOnlyTheSignedFileLoaded(outcomes);
    EXPECT_EQ(outcomes.codes.count(invalidImageHash), 0U) << "the system's share mode binds every Windows process";
    EXPECT_FALSE(plantedCodeRan());
}

// A process outside Wine is bound by no share mode: a swap may land between the check and the
// load, and then the module mapped is not the file checked, which the loader refuses (once the
// planted file's DllMain has run, as nothing can stop that once the system maps it).
TEST_F(SwappedWhileLoading, ByAProcessNoShareModeBindsTheMappedModuleCheckRefusesIt) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (found == nullptr) {
        GTEST_SKIP() << "only Wine runs a process that share modes do not bind";
    }
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(found));
    const auto unixPath = [toUnix](const std::filesystem::path& path) {
        char* text = toUnix(path.c_str());
        std::string out = text != nullptr ? text : "";
        HeapFree(GetProcessHeap(), 0, text);
        return out;
    };
    // Ends when told to, after a bounded number of rounds at most, and says so: Wine's handle to a
    // Unix process cannot be waited for.
    const std::filesystem::path finished = folder.path() / "finished";
    const std::string script = "n=0; while [ $n -lt 20000 ] && [ ! -e '" + unixPath(stop) + "' ]; do n=$((n+1)); cp '" +
                               unixPath(fixture("planted/plug.dll")) + "' '" + unixPath(target) + ".s' && mv -f '" +
                               unixPath(target) + ".s' '" + unixPath(target) + "'; cp '" +
                               unixPath(fixture("signed/plug.dll")) + "' '" + unixPath(target) + ".s' && mv -f '" +
                               unixPath(target) + ".s' '" + unixPath(target) + "'; done 2>/dev/null; touch '" +
                               unixPath(finished) + "'";
    std::wstring command = L"/bin/sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_NE(
        CreateProcessW(L"/bin/sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process), 0)
        << GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    Outcomes outcomes;
    for (int round = 0; round < swapRounds; ++round) {
        outcomes.add(target);
    }
    std::ofstream(stop).put('\n');
    for (int wait = 0; wait < 300 && !std::filesystem::exists(finished); ++wait) {
        Sleep(100);
    }
    expectOnlyTheSignedFileLoaded(outcomes);
}

} // namespace
} // namespace storage::sharedlib

#pragma once

#include "../../support/ProcessState.h"

#include <kernel32/Kernel32.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace k32test {

using storage::sharedlib::testkit::isMapped;
using storage::sharedlib::testkit::ScopedCurrentFolder;

inline const std::string kFixtureOk = K32_FIXTURE_OK;
inline const std::string kFixtureMissingDependency = K32_FIXTURE_MISSING_DEPENDENCY;
// What kFixtureMissingDependency needs, outside every search folder.
inline const std::string kAbsentDependency = K32_ABSENT_DEPENDENCY;
inline const std::string kFixtureUnresolved = K32_FIXTURE_UNRESOLVED;
inline const std::string kFixtureReentrant = K32_FIXTURE_REENTRANT;
inline const std::string kFixtureStaticState = K32_FIXTURE_STATIC_STATE;
inline const std::string kFixtureNeverUnloaded = K32_FIXTURE_NEVER_UNLOADED;
inline const std::string kFixtureThrowingConstructor = K32_FIXTURE_THROWING_CONSTRUCTOR;
inline const std::string kFixtureReloadsItself = K32_FIXTURE_RELOADS_ITSELF;
inline const std::string kFixtureLoadsItself = K32_FIXTURE_LOADS_ITSELF;
inline const std::string kFixtureAuxiliary = K32_FIXTURE_AUXILIARY;
inline const std::string kFixtureFilter = K32_FIXTURE_FILTER;

constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Build and temporary folders may hold any UTF-8, so fixture paths are decoded, not just widened.
inline std::wstring widen(std::string_view utf8) {
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = lead < 0x80U ? 1 : lead < 0xE0U ? 2 : lead < 0xF0U ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1FU) : length == 3 ? (lead & 0x0FU) : (lead & 0x07U);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3FU);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += length;
    }
    return out;
}

// Names parameterised cases after the table's own names.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

inline std::wstring formatMessage(DWORD code) {
    std::vector<wchar_t> buffer(8192, L'#');
    DWORD length =
        FormatMessageW(kSystemFlags, nullptr, code, 0, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    return std::wstring(buffer.data(), length);
}

template <typename T>
T symbolAs(FARPROC proc) {
    static_assert(sizeof(T) == sizeof(FARPROC));
    T result;
    std::memcpy(&result, &proc, sizeof result);
    return result;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "k32test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::string path() const { return path_; }

    std::string write(const std::string& name, std::string_view contents) const {
        std::string target = path_ + "/" + name;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + target);
        }
        return target;
    }

private:
    std::string path_;
};

// Frees on scope exit, so a failed assertion does not leave a fixture loaded for later tests.
class Module {
public:
    explicit Module(const std::wstring& path) : handle_(LoadLibraryW(path.c_str())) {}
    explicit Module(const std::string& path) : Module(widen(path)) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (handle_ != nullptr) {
            FreeLibrary(handle_);
        }
    }

    HMODULE get() const { return handle_; }

    HMODULE release() {
        HMODULE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HMODULE handle_;
};

// How a child process ended, and what it wrote to standard error.
struct ChildResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string errors;
};

inline std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
    if (result.exited) {
        out << "exit " << result.exitCode;
    } else {
        out << "signal " << result.signal << " (" << strsignal(result.signal) << ")";
    }
    return out << ", standard error: " << result.errors;
}

// Runs body in a child that is killed after the given seconds: a hang ends as SIGALRM or SIGKILL,
// never as a test that waits for good. The child exits with body's value.
template <typename Body>
ChildResult runInChild(unsigned seconds, Body body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A sanitizer's large mappings can make fork fail for a moment on a busy machine.
    pid_t child = -1;
    for (int attempt = 0; attempt < 20 && child < 0; ++attempt) {
        child = fork();
        if (child < 0 && errno != EAGAIN && errno != ENOMEM) {
            break;
        }
        if (child < 0) {
            usleep(50000);
        }
    }
    if (child < 0) {
        ChildResult failed;
        failed.errors = std::string("fork failed: ") + std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return failed;
    }
    if (child == 0) {
        alarm(seconds);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        _exit(body());
    }
    close(pipeEnds[1]);
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{pipeEnds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) == 0) {
            kill(child, SIGKILL);
            break;
        }
        char buffer[512];
        ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        result.errors.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

} // namespace k32test

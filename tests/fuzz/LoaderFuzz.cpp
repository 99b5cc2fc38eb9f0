// Arbitrary paths and symbol names through the loader, with every trace level on.
//
// Input: one flag byte, a 16-bit little-endian count of UTF-16 units, the units
// (little-endian), then symbol names, each a length byte and that many bytes. Short
// inputs are read as far as they go. Flag bit 0 passes the library through an object
// that is assigned over; bit 1 closes its first owner before looking up through the second.

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sl = storage::sharedlib;
using sl::testkit::isMapped;

namespace {

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "loader_fuzz: check failed at line %d: %s\n", __LINE__, #condition);                  \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (false)

#define FUZZ_FAIL(what)                                                                                                \
    do {                                                                                                               \
        std::fprintf(stderr, "loader_fuzz: %s (line %d)\n", what, __LINE__);                                           \
        __builtin_trap();                                                                                              \
    } while (false)

const char* const channel = sl::dynamicLoaderImplChannel;
using sl::testkit::invalidHandle;
// What an exception from an empty object carries as its path.
const std::u16string noPath;

// Reads each record's text and attributes, so they are really produced, then drops it.
class DiscardingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        namespace names = foundation::log::attribute_names;
        std::size_t seen = record[boost::log::expressions::smessage].get().size();
        seen += boost::log::extract<std::string>(names::channel, record).get().size();
        seen += static_cast<std::size_t>(boost::log::extract<int>(names::severity, record).get());
        m_seen += seen;
    }

private:
    std::size_t m_seen = 0;
};

struct Sandbox {
    std::filesystem::path root;
    std::u16string prefix;
    // Files a load can map; each must be gone again once its last owner closes.
    std::vector<std::filesystem::path> libraries;
};

Sandbox* sandbox = nullptr;

void removeSandbox() {
    if (sandbox != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(sandbox->root, ignored);
    }
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The part of an ELF image its loadable segments cover; debug sections follow it.
std::size_t loadableSize(const std::string& image) {
    ElfW(Ehdr) header;
    FUZZ_CHECK(image.size() >= sizeof header);
    std::memcpy(&header, image.data(), sizeof header);
    std::size_t end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        const std::size_t at = header.e_phoff + i * sizeof segment;
        FUZZ_CHECK(at + sizeof segment <= image.size());
        std::memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > end) {
            end = segment.p_offset + segment.p_filesz;
        }
    }
    return end;
}

const std::string sandboxPrefix = "kxloader-fuzz-";

// A run that ends in a finding exits without its atexit handlers, so each sandbox is named
// after its process and the next run removes those whose process is gone.
void removeStaleSandboxes(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(sandboxPrefix, 0) != 0) {
            continue;
        }
        const std::string digits = name.substr(sandboxPrefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
            continue;
        }
        if (kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

void makeSandbox() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    removeStaleSandboxes(folder);
    sandbox = new Sandbox;
    sandbox->root = folder / (sandboxPrefix + std::to_string(getpid()));
    std::filesystem::remove_all(sandbox->root);
    FUZZ_CHECK(std::filesystem::create_directory(sandbox->root));
    std::atexit(removeSandbox);

    const std::filesystem::path& root = sandbox->root;
    const std::string plugin = readFile(KX_FIXTURE_PLUGIN);
    FUZZ_CHECK(!plugin.empty());
    std::filesystem::create_directory(root / "dir");
    writeFile(root / "plugin.so", plugin);
    writeFile(root / "dir" / "plugin.so", plugin);
    writeFile(root / "unresolved.so", readFile(KX_FIXTURE_UNRESOLVED));
    writeFile(root / "truncated.so", plugin.substr(0, loadableSize(plugin) / 2));
    writeFile(root / "text.txt", "not a library\n");
    writeFile(root / "empty", "");
    // Opening a FIFO for reading waits for a writer; a load of one must not wait with it.
    FUZZ_CHECK(mkfifo((root / "fifo").c_str(), 0600) == 0);
    sandbox->libraries = {root / "plugin.so", root / "dir" / "plugin.so", root / "unresolved.so",
                          root / "truncated.so"};

    const std::string text = root.string() + "/";
    sandbox->prefix.assign(text.begin(), text.end());
}

void installTracing() {
    using Frontend = boost::log::sinks::synchronous_sink<DiscardingBackend>;
    boost::log::core::get()->add_sink(boost::make_shared<Frontend>());
    boost::log::core::get()->set_logging_enabled(true);
    namespace levels = foundation::log::levels;
    foundation::log::setLevelMask(channel, levels::input | levels::output | levels::trace);
}

// The fuzzed text is appended to the sandbox folder. Only '/' separates components here,
// as in the file system; a ".." that would climb above the sandbox becomes ".". The sandbox
// holds no links, so counting components tells where the kernel will end up.
std::u16string confine(const std::u16string& fuzzed) {
    std::u16string confined = sandbox->prefix;
    long depth = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = fuzzed.find(u'/', begin);
        const std::u16string component =
            fuzzed.substr(begin, end == std::u16string::npos ? std::u16string::npos : end - begin);
        if (component == u"..") {
            if (depth > 0) {
                --depth;
                confined += component;
            } else {
                confined += u'.';
            }
        } else {
            if (!component.empty() && component != u".") {
                ++depth;
            }
            confined += component;
        }
        if (end == std::u16string::npos) {
            break;
        }
        confined += u'/';
        begin = end + 1;
    }
    return confined;
}

struct Input {
    std::uint8_t flags = 0;
    std::u16string path;
    std::vector<std::string> names;
};

Input parse(const std::uint8_t* data, std::size_t size) {
    Input input;
    std::size_t at = 0;
    if (at < size) {
        input.flags = data[at++];
    }
    std::size_t units = 0;
    if (at + 2 <= size) {
        units = static_cast<std::size_t>(data[at] | (data[at + 1] << 8));
        at += 2;
    }
    for (std::size_t i = 0; i < units && at + 2 <= size; ++i, at += 2) {
        input.path.push_back(static_cast<char16_t>(data[at] | (data[at + 1] << 8)));
    }
    while (at < size) {
        const std::size_t length = data[at++];
        const std::size_t take = length < size - at ? length : size - at;
        input.names.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }
    return input;
}

// Messages are text for people, and the exception's what() converts them: well-formed UTF-8.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) {
                return false;
            }
            low = 0x80;
            high = 0xBF;
        }
        i += length;
    }
    return true;
}

void checkFailure(const sl::ErrorCode& error) {
    FUZZ_CHECK(error.value() != 0);
    const std::string message = error.message();
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(isUtf8(message));
    FUZZ_CHECK(error.toString() == std::to_string(error.value()) + ": " + message);
}

// What a throwing form threw must be the failure the error form reported, with the path
// and, for a look-up, the name attached.
void checkException(const sl::SharedLibraryException& thrown, const sl::ErrorCode& expected, const std::u16string* path,
                    const std::string* name) {
    const sl::ErrorCode carried = thrown.getErrorCode();
    checkFailure(carried);
    FUZZ_CHECK(carried.value() == expected.value());
    FUZZ_CHECK(thrown.what() != nullptr && thrown.what()[0] != '\0');
    FUZZ_CHECK(isUtf8(thrown.what()));
    const auto* asBoost = dynamic_cast<const boost::exception*>(&thrown);
    FUZZ_CHECK(asBoost != nullptr);
    // What a caller prints; the path in it may hold any UTF-16, lone surrogates included.
    try {
        FUZZ_CHECK(!boost::diagnostic_information(*asBoost).empty());
    } catch (...) {
        FUZZ_FAIL("boost::diagnostic_information threw");
    }
    if (path != nullptr) {
        const std::u16string* carriedPath = boost::get_error_info<sl::errinfo::LibraryPath>(*asBoost);
        FUZZ_CHECK(carriedPath != nullptr && *carriedPath == *path);
    }
    if (name != nullptr) {
        const std::string* carriedName = boost::get_error_info<sl::errinfo::SymbolName>(*asBoost);
        FUZZ_CHECK(carriedName != nullptr && *carriedName == *name);
    }
}

void* findBothWays(const sl::SharedLibrary& library, const std::string& name, const std::u16string* path) {
    sl::ErrorCode error;
    void* address = nullptr;
    try {
        address = library.findSymbol(name, error);
    } catch (...) {
        FUZZ_FAIL("the error-record findSymbol threw");
    }
    FUZZ_CHECK((address == nullptr) == static_cast<bool>(error));
    if (error) {
        checkFailure(error);
    }

    try {
        void* thrownFormAddress = library.findSymbol(name);
        FUZZ_CHECK(!error);
        FUZZ_CHECK(thrownFormAddress == address);
    } catch (const sl::SharedLibraryException& thrown) {
        FUZZ_CHECK(static_cast<bool>(error));
        checkException(thrown, error, path, &name);
    } catch (...) {
        FUZZ_FAIL("findSymbol threw something other than SharedLibraryException");
    }
    return address;
}

// The loader's own calls, where a failed load is visible as a null handle.
sl::ErrorCode exerciseLoader(const sl::DynamicLoader& loader, const sl::Path& path, const Input& input) {
    sl::ErrorCode loadError;
    void* handle = nullptr;
    try {
        handle = loader.load(path, loadError);
    } catch (...) {
        FUZZ_FAIL("DynamicLoader::load threw");
    }
    FUZZ_CHECK((handle == nullptr) == static_cast<bool>(loadError));
    if (loadError) {
        checkFailure(loadError);
    } else {
        // Anything else that loaded would mean the confinement let a path out of the sandbox.
        bool inSandbox = false;
        for (const std::filesystem::path& library : sandbox->libraries) {
            inSandbox = inSandbox || isMapped(library);
        }
        FUZZ_CHECK(inSandbox);
    }
    for (const std::string& name : input.names) {
        sl::ErrorCode error;
        void* address = loader.find(handle, name, error);
        FUZZ_CHECK((address == nullptr) == static_cast<bool>(error));
        if (handle == nullptr) {
            FUZZ_CHECK(error.value() == invalidHandle);
        }
        if (error) {
            checkFailure(error);
        }
    }
    if (handle != nullptr) {
        sl::ErrorCode unloadError;
        loader.unload(handle, unloadError);
        FUZZ_CHECK(!unloadError);
    }
    return loadError;
}

void run(const Input& input) {
    const std::u16string text = confine(input.path);
    const sl::Path path(text);
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();

    const sl::ErrorCode direct = exerciseLoader(*loader, path, input);

    sl::ErrorCode error;
    sl::SharedLibrary first;
    try {
        first = sl::SharedLibrary::load(path, error, loader);
    } catch (...) {
        FUZZ_FAIL("the error-record load threw");
    }
    FUZZ_CHECK(static_cast<bool>(first));
    FUZZ_CHECK(error.value() == direct.value());
    if (error) {
        checkFailure(error);
    } else if (auto* bump = first.findFunction<int()>("fixture_bump", error)) {
        // 1 only if the previous run's copy was really unloaded and this one is fresh.
        FUZZ_CHECK(bump() == 1);
        auto* add = first.findFunction<int(int, int)>("fixture_add", error);
        FUZZ_CHECK(add != nullptr && add(2, 3) == 5);
    }
    error = sl::ErrorCode();
    const bool loaded = direct.value() == 0;

    sl::SharedLibrary second;
    try {
        second = sl::SharedLibrary::load(path, loader);
        FUZZ_CHECK(loaded);
    } catch (const sl::SharedLibraryException& thrown) {
        FUZZ_CHECK(!loaded);
        checkException(thrown, direct, &text, nullptr);
    } catch (...) {
        FUZZ_FAIL("load threw something other than SharedLibraryException");
    }

    if ((input.flags & 1U) != 0) {
        // Assigning over a holder drops its share; the one moved in keeps the library mapped.
        sl::SharedLibrary spare = sl::SharedLibrary::load(path, error, loader);
        error = sl::ErrorCode();
        spare = std::move(first);
        // A moved-from object is documented to be empty, and its look-ups to say so.
        FUZZ_CHECK(!first); // NOLINT(clang-analyzer-cplusplus.Move)
        for (const std::string& name : input.names) {
            findBothWays(first, name, &noPath); // NOLINT(clang-analyzer-cplusplus.Move)
        }
        first = std::move(spare);
    }
    for (const std::string& name : input.names) {
        findBothWays(first, name, &text);
    }
    if ((input.flags & 2U) != 0) {
        first.close();
        for (const std::string& name : input.names) {
            findBothWays(first, name, &noPath);
            findBothWays(second, name, loaded ? &text : &noPath);
        }
        second.close();
    } else {
        second.close();
        first.close();
    }

    for (const std::filesystem::path& library : sandbox->libraries) {
        FUZZ_CHECK(!isMapped(library));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeSandbox();
    installTracing();
    // The plugin must be one the process can really unload, or every check below is moot.
    run(Input{0, u"plugin.so", {"fixture_add"}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(parse(data, size));
    return 0;
}

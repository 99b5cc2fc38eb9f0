// The code shown in docs/guide.md. Each region between two "// [name]" lines is copied
// into the guide word for word, and a test checks that the copies still match.
// guide-examples LIBRARY WIDGETS runs every region against a library exporting
// int fixture_add(int, int), and the plugin example against WIDGETS, a plugin with a factory.

// [preamble]
#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>

#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sl = storage::sharedlib;
// [preamble]

#include "WidgetApi.h"

namespace {

int errorRecordForm(const std::string& file) {
    // [error-record]
    sl::ErrorCode error; // value 0: nothing has failed yet
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file), error);
    if (error) {
        std::cerr << "cannot load " << file << ": " << error.toString() << '\n';
        return 2;
    }
    auto* add = library.findFunction<int(int, int)>("fixture_add", error);
    if (add == nullptr) {
        std::cerr << "no fixture_add: " << error.toString() << '\n';
        return 1;
    }
    std::cout << "fixture_add(2, 3) = " << add(2, 3) << '\n';
    // [error-record]
    return 0;
}

void errorParts() {
    // [error-parts]
    sl::ErrorCode error;
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8("no-such-library.dll"), error);
    if (error.value() == 126) {                                // ERROR_MOD_NOT_FOUND: decide on the number
        std::cout << "not found: " << error.message() << '\n'; // the system's text alone, without "126: "
    }
    // [error-parts]
}

// [describe]
// "cannot find no_such_entry_point in /opt/app/libplugin.so: 127: The specified procedure ..."
std::string describe(const sl::SharedLibraryException& e) {
    // The path (UTF-16) and, for a look-up, the symbol name travel as Boost error infos.
    const auto& details = dynamic_cast<const boost::exception&>(e);
    const std::string* symbol = boost::get_error_info<sl::errinfo::SymbolName>(details);
    const std::u16string* path = boost::get_error_info<sl::errinfo::LibraryPath>(details);
    std::string text = symbol != nullptr ? "cannot find " + *symbol + " in " : "cannot load ";
    text += path != nullptr ? sl::Path(*path).utf8() : "a library";
    text += std::string(": ") + e.what(); // what() is the code and the system's message
    // After a failed load through a diagnosingLoader(), what stands in its way.
    if (const sl::LoadFailureDiagnosis* why = boost::get_error_info<sl::errinfo::Diagnosis>(details)) {
        text += "; why: " + why->text;
    }
    return text;
}
// [describe]

int throwingForm(const std::string& file) {
    // [throwing]
    try {
        const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
        auto* add = library.findFunction<int(int, int)>("fixture_add");
        std::cout << "fixture_add(2, 3) = " << add(2, 3) << '\n';
        library.findSymbol("no_such_entry_point"); // throws
    } catch (const sl::SharedLibraryException& e) {
        std::cerr << describe(e) << '\n';
        return e.getErrorCode().value() == 127 ? 0 : 1;
    }
    // [throwing]
    return 1;
}

void diagnosticInformation(const std::string& file) {
    // [diagnostic-information]
    try {
        sl::SharedLibrary::load(sl::Path::fromUtf8(file)).findSymbol("no_such_entry_point");
    } catch (const boost::exception& e) {
        std::cerr << boost::diagnostic_information(e);
    }
    // [diagnostic-information]
}

void sharedFailure(const std::string& file) {
    // [log-shared]
    // Every waiter of a shared_future rethrows the one exception object the task left behind.
    const std::shared_future<sl::SharedLibrary> plugin =
        std::async(std::launch::async, [&file] {
            return sl::SharedLibrary::load(sl::Path::fromUtf8(file + ".absent"));
        }).share();
    std::vector<std::thread> waiters(4);
    for (auto& waiter : waiters) {
        waiter = std::thread([&plugin] {
            try {
                plugin.get();
            } catch (const sl::SharedLibraryException& e) {
                std::clog << describe(e) + '\n'; // only reads the object: safe on any number of threads
            }
        });
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    // [log-shared]
}

void lifetimes(const std::string& file) {
    // [lifetimes]
    sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    auto* add = library.findFunction<int(int, int)>("fixture_add");

    sl::SharedLibrary owner = std::move(library); // `library` is now empty and tests false
    add(1, 2);                                    // still valid: `owner` keeps it loaded

    owner.close(); // the last owner let go: the library is unloaded, `add` dangles
    // [lifetimes]

    // [detach]
    sl::SharedLibrary resident = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    resident.detach(); // stays loaded for the rest of the process
    resident.close();  // lets go of the object; the library and its addresses remain
    // [detach]
}

void symbols(const std::string& file) {
    // [symbols]
    sl::Symbol<int(int, int)> add;
    sl::Symbol<const char> greeting;
    {
        const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
        add = library.importSymbol<int(int, int)>("fixture_add");        // a function
        greeting = library.importSymbol<const char>("fixture_greeting"); // an object
    } // the SharedLibrary is gone, the library is not: the Symbols hold it

    std::cout << "add(20, 22) = " << add(20, 22) << ", " << greeting.get() << '\n';

    const sl::Symbol<int(int, int)> copy = add; // copies share the library too
    add = {};
    greeting = {};
    copy(1, 1); // still loaded: `copy` is the last share, and when it goes the library is unloaded
    // [symbols]

    // [symbols-error-record]
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    sl::ErrorCode error;
    const sl::Symbol<void()> optional = library.importSymbol<void()>("plugin_optional_hook", error);
    if (!optional) { // empty after a failed look-up; `error` says why
        std::cout << "no optional hook: " << error.value() << '\n';
    }
    // [symbols-error-record]

    sl::Symbol<int(int, int)> callback = library.importSymbol<int(int, int)>("fixture_add");
    // [symbols-call-through-copy]
    const sl::Symbol<int(int, int)> running = callback; // a share for the length of the call
    running(1, 2);                                      // the call may now reset `callback` safely
    // [symbols-call-through-copy]
    callback = {};
}

void adoptObjects(const std::string& widgets) {
    // [adopt]
    std::shared_ptr<Widget> widget;
    {
        const sl::SharedLibrary plugin = sl::SharedLibrary::load(sl::Path::fromUtf8(widgets));
        auto* create = plugin.findFunction<Widget*(int)>("fixture_widget_create");
        auto* destroy = plugin.findFunction<void(Widget*)>("fixture_widget_destroy");
        widget = plugin.adopt(create(7), destroy); // the plugin's object, ended by the plugin's function
    }                                              // the SharedLibrary is gone; the plugin stays loaded for `widget`

    std::cout << "widget value " << widget->value() << '\n'; // its code and vtable are still mapped
    widget.reset(); // destroy runs in the plugin, and then the plugin is unloaded
    // [adopt]

    // [adopt-symbol]
    const sl::SharedLibrary plugin = sl::SharedLibrary::load(sl::Path::fromUtf8(widgets));
    const auto create = plugin.importSymbol<Widget*(int)>("fixture_widget_create");
    // Widget's destructor is virtual and the plugin's own, so plain delete (the default) is right.
    const std::shared_ptr<Widget> made = create.adopt(create(8));
    // [adopt-symbol]
    std::cout << "made value " << made->value() << '\n';
}

void ordinals(const std::string& file) {
    // [ordinal]
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    sl::ErrorCode error;
    // The export whose ordinal is 1 (a DLL's linker numbers them; inspectImage lists them).
    const auto first = library.importSymbol<int(int, int)>(sl::Ordinal(1), error);
    if (first) {
        std::cout << "export #1 (2, 3) = " << first(2, 3) << '\n';
    } else {
        std::cout << "no export #1: " << error.toString() << '\n'; // "127: #1: The specified procedure ..."
    }
    // [ordinal]
}

int signedOnly(const std::string& file) {
    // [signed]
    // Plugins signed by us only: the signer pinned by its certificate's SHA-1 thumbprint.
    sl::SignaturePolicy policy;
    policy.thumbprints = {"5C249AA14B0471953E95670BEE3E14F75531DDAB"};
    sl::ErrorCode error;
    const sl::SharedLibrary plugin =
        sl::SharedLibrary::load(sl::Path::fromUtf8(file), error, sl::signedOnlyLoader(policy));
    if (error) {
        // The message names the file and what was wrong: unsigned, changed since it was signed, signed
        // by someone else; off Windows, which has no Authenticode, 50.
        std::cout << "refused " << file << ": " << error.toString() << '\n';
        return 2;
    }
    // [signed]
    return 0;
}

void where(const std::string& file) {
    // [where]
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    // The file the system mapped: where a bare name or a relative path led.
    std::cout << "mapped from " << library.location().utf8() << '\n';
    // The file of the module that holds an address: a look-up may find a symbol in a dependency.
    std::cout << "fixture_add is in " << sl::locationOf(library.findSymbol("fixture_add")).utf8() << '\n';
    // [where]
}

void threads(const std::string& file) {
    // [threads]
    const auto loader = sl::defaultLoader(); // one loader may serve every thread
    std::vector<std::thread> workers(4);
    for (auto& worker : workers) {
        worker = std::thread([&file, loader] {
            // Each thread its own object: moving or destroying an object
            // while another thread uses it is not allowed.
            const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file), loader);
            library.findFunction<int(int, int)>("fixture_add")(1, 1);
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // [threads]
}

void tracing(const std::string& file) {
    // [tracing]
    namespace levels = foundation::log::levels;
    foundation::log::setLevelMask(sl::dynamicLoaderImplChannel, levels::input | levels::output | levels::trace);
    const auto sink = foundation::log::addConsoleSink(std::cerr); // or a Boost.Log sink of your own

    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(file));
    // [tracing]
    boost::log::core::get()->remove_sink(sink);
    foundation::log::setLevelMask(sl::dynamicLoaderImplChannel, 0);
}

int restrictedSearch(const std::string& file) {
    // [restricted]
    // For plugins: never the current folder or PATH, for the plugin or for its dependencies.
    const auto loader = sl::restrictedSearchLoader();
    sl::ErrorCode error;
    const sl::SharedLibrary plugin = sl::SharedLibrary::load(sl::Path::fromUtf8(file), error, loader);
    if (error) {
        std::cerr << "cannot load " << file << ": " << error.toString() << '\n';
        return 2;
    }
    std::cout << "restricted fixture_add(2, 3) = " << plugin.findFunction<int(int, int)>("fixture_add")(2, 3) << '\n';

    sl::ErrorCode relative;
    sl::SharedLibrary::load(sl::Path::fromUtf8("plugins/codec.dll"), relative, loader);
    std::cerr << relative.toString() << '\n'; // "161: The specified path is invalid: ..."
    // [restricted]
    return relative.value() == 161 ? 0 : 1;
}

int searchFlags(const std::string& file, const std::string& sharedFolder) {
    // [search-flags]
    // A plugin's dependencies from its own folder, the host's shared folder and System32: never the
    // current folder or PATH. The shared folder stays in the search while `shared` lives.
    const sl::DllDirectory shared = sl::DllDirectory::add(sl::Path::fromUtf8(sharedFolder));
    const auto loader =
        sl::searchFlagsLoader(sl::SearchFlags::dllLoadDir | sl::SearchFlags::userDirs | sl::SearchFlags::system32);
    sl::ErrorCode error;
    const sl::SharedLibrary plugin = sl::SharedLibrary::load(sl::Path::fromUtf8(file), error, loader);
    if (error) {
        std::cerr << "cannot load " << file << ": " << error.toString() << '\n';
        return 2;
    }
    std::cout << "searched fixture_add(2, 3) = " << plugin.findFunction<int(int, int)>("fixture_add")(2, 3) << '\n';

    sl::ErrorCode refused; // flags the system refuses together fail every load, before any system call
    sl::SharedLibrary::load(sl::Path::fromUtf8(file), refused,
                            sl::searchFlagsLoader(sl::SearchFlags::alteredSearchPath | sl::SearchFlags::system32));
    std::cerr << refused.toString() << '\n'; // "87: The parameter is incorrect: LOAD_WITH_ALTERED_SEARCH_PATH ..."
    // [search-flags]
    return refused.value() == 87 ? 0 : 1;
}

// [own-loader]
// Serves libraries from a table instead of the file system: a test double, a static
// build, or a loader that adds a policy. It must accept calls from several threads at
// once, report failures only through `error`, and never throw from unload.
class TableLoader : public sl::DynamicLoader {
public:
    explicit TableLoader(std::map<std::string, void*> symbols) : m_symbols(std::move(symbols)) {}

    void* load(const sl::Path& libraryPath, sl::ErrorCode& error) const override {
        if (libraryPath.utf8() != "builtin") {
            error = sl::ErrorCode(126, "only the built-in library is here");
            return nullptr;
        }
        static char builtinLibrary; // any non-null value names the library
        return &builtinLibrary;
    }

    void* find(void* library, const std::string& name, sl::ErrorCode& error) const override {
        const auto found = m_symbols.find(name);
        if (library == nullptr || found == m_symbols.end()) {
            error = sl::ErrorCode(127, "no symbol " + name);
            return nullptr;
        }
        return found->second;
    }

    void unload(void*, sl::ErrorCode&) const override {}

private:
    const std::map<std::string, void*> m_symbols; // never changed, so safe to share
};
// [own-loader]

int twice(int x) { return 2 * x; }

void ownLoader() {
    // [own-loader-use]
    const auto loader =
        std::make_shared<TableLoader>(std::map<std::string, void*>{{"twice", reinterpret_cast<void*>(&twice)}});
    const sl::SharedLibrary builtin = sl::SharedLibrary::load(sl::Path(u"builtin"), loader);
    std::cout << "twice(21) = " << builtin.findFunction<int(int)>("twice")(21) << '\n';
    // [own-loader-use]
}

void entryPoints(const std::string& file) {
    // [entry-points]
    // A plugin's entry points, read from the file before any of its code runs.
    sl::ErrorCode error;
    const sl::ImageInfo image = sl::inspectImage(sl::Path::fromUtf8(file), error);
    if (error) {
        std::cout << file << ": " << error.toString() << '\n'; // "193: not a PE image (...)" for an ELF file
        return;
    }
    std::cout << file << ": a " << (image.isDll ? "DLL" : "program") << " for " << sl::machineName(image.machine)
              << '\n';
    for (const sl::ImageExport& entry : image.exports) {
        if (!entry.name.empty() && entry.forwarder.empty()) {
            std::cout << "  " << entry.name << " (ordinal " << entry.ordinal << ")\n";
        }
    }
    // [entry-points]
}

void diagnosis(const std::string& file) {
    // [diagnose]
    // A host that logs why a plugin did not load, under the rules of the loader that failed.
    const sl::Path path = sl::Path::fromUtf8(file);
    sl::ErrorCode error;
    const sl::SharedLibrary plugin = sl::SharedLibrary::load(path, error, sl::restrictedSearchLoader());
    if (error) {
        sl::ErrorCode unknown;
        const sl::LoadDiagnosis why = sl::diagnoseLoad(path, sl::LoadSearch::restricted, unknown);
        // The fault behind this load's code first, then "and N more"; or what the code means.
        std::cout << "cannot load " << file << ": " << error.toString() << '\n'
                  << "  why: " << (unknown ? unknown.toString() : why.text(error)) << '\n';
        // Every fault: fixing only the first would leave the next to be found by the next failure.
        for (std::size_t i = 0; !unknown && i < why.faults.size(); ++i) {
            std::cout << "  fault: " << why.faultBrief(i) << '\n';
        }
        // Every import there and still 1114: run each DllMain in turn to name the one that refuses.
        if (!unknown && why.faults.empty() && error.value() == 1114) {
            std::cout << "  load-each: " << sl::loadEach(why, sl::LoadSearch::restricted).text(why) << '\n';
        }
    }
    // [diagnose]
}

void dependencyTree(const std::string& file) {
    // [diagnose-tree]
    // Every DLL a load of `file` would need, indented by depth, and what became of each.
    sl::ErrorCode error;
    const sl::LoadDiagnosis diagnosis = sl::diagnoseLoad(sl::Path::fromUtf8(file), sl::LoadSearch::plain, error);
    for (const sl::DependencyNode& node : diagnosis.tree) {
        std::cout << std::string(std::size_t{2} * node.depth, ' ') << node.name << ": ";
        switch (node.found) {
        case sl::DependencyNode::Found::file:
            std::cout << node.file; // the file it resolves to
            break;
        case sl::DependencyNode::Found::loaded:
            std::cout << node.file << ", already loaded";
            break;
        case sl::DependencyNode::Found::apiSet:
            std::cout << "an API set, resolved by the system";
            break;
        case sl::DependencyNode::Found::missing:
            std::cout << "missing";
            break;
        case sl::DependencyNode::Found::notChecked:
            std::cout << "not checked: a system DLL, and no system folder to check it in";
            break;
        }
        if (node.repeated) {
            std::cout << " (its dependencies are listed above)";
        }
        if (!node.problem.empty()) {
            std::cout << ", cannot be loaded: " << node.problem;
        }
        for (const std::string& function : node.lacking) {
            std::cout << ", lacks " << function;
        }
        std::cout << '\n';
    }
    // [diagnose-tree]
}

void windowsPluginCheck(const std::string& file) {
    // [check-windows-plugin]
    // A build on Linux checking the Windows plugin it made, against Wine's DLLs, before it ships.
    sl::DiagnoseOptions options;
    options.search = sl::LoadSearch::restricted;
    options.systemFolder = sl::Path::fromUtf8("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows");
    sl::ErrorCode error;
    const sl::LoadDiagnosis check = sl::diagnoseLoad(sl::Path::fromUtf8(file), options, error);
    if (error) {
        std::cout << "cannot check " << file << ": " << error.toString() << '\n'; // 3: no such folder here
    } else if (!check.faults.empty()) {
        std::cout << file << " would not load: " << check.text() << '\n';
    }
    // [check-windows-plugin]
}

void carriedDiagnosis(const std::string& file) {
    // [diagnosing-loader]
    // A load that fails throws with what stands in its way, found by the wrapped loader's rules.
    const auto loader = sl::diagnosingLoader(sl::defaultLoader());
    try {
        const sl::SharedLibrary plugin = sl::SharedLibrary::load(sl::Path::fromUtf8(file), loader);
    } catch (const sl::SharedLibraryException& e) {
        std::cerr << describe(e) << '\n'; // "cannot load ...: 126: ...; why: libdep.dll is missing: ..."
        const auto& details = dynamic_cast<const boost::exception&>(e);
        const sl::LoadFailureDiagnosis* why = boost::get_error_info<sl::errinfo::Diagnosis>(details);
        if (why != nullptr && why->explainsCode && why->kind == sl::LoadDiagnosis::Kind::dependencyMissing) {
            std::cerr << "reinstall the plugin: " << why->faultCount << " fault(s) in its tree\n";
        }
    }
    // [diagnosing-loader]
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: guide-examples LIBRARY WIDGETS\n";
        return 64;
    }
    const std::string file = argv[1];
    const int status = errorRecordForm(file);
    errorParts();
    const int thrown = throwingForm(file);
    diagnosticInformation(file);
    sharedFailure(file);
    lifetimes(file);
    symbols(file);
    adoptObjects(argv[2]);
    ordinals(file);
    where(file);
    threads(file);
    tracing(file);
    ownLoader();
    const int restricted = restrictedSearch(file);
    const std::size_t slash = file.find_last_of("/\\");
    const int searched = searchFlags(file, slash == std::string::npos ? "." : file.substr(0, slash));
    // The fixture is signed by nobody: always refused.
    const int refused = signedOnly(file) == 2 ? 0 : 1;
    entryPoints(file);
    diagnosis("no-such-plugin.dll");
    dependencyTree(file);
    windowsPluginCheck(file);
    carriedDiagnosis(file + ".absent");
    return status != 0       ? status
           : thrown != 0     ? thrown
           : restricted != 0 ? restricted
           : searched != 0   ? searched
                             : refused;
}

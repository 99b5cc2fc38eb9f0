// plugin-host PLUGIN...: loads each plugin, asks it for its table, runs it, and lets go.

#include "PluginApi.h"

#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <vector>

namespace sl = storage::sharedlib;

using CreateFunction = const PluginApi*();

int main(int argc, char** argv) {
    // One loader for all plugins; each library keeps it alive as long as it needs it.
    const auto loader = sl::defaultLoader();
    std::vector<sl::SharedLibrary> plugins;
    // Entry points held past the libraries' own objects: each keeps its plugin loaded.
    std::vector<sl::Symbol<CreateFunction>> entryPoints;
    int failures = 0;

    for (int i = 1; i < argc; ++i) {
        // Error-record form: a plugin that cannot be loaded is reported and skipped.
        sl::ErrorCode error;
        sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(argv[i]), error, loader);
        if (error) {
            std::cout << "skipped " << argv[i] << ": " << error.toString() << '\n';
            ++failures;
            continue;
        }
        const sl::Symbol<CreateFunction> create = library.importSymbol<CreateFunction>("kx_plugin_create", error);
        if (!create) {
            std::cout << "skipped " << argv[i] << ": no kx_plugin_create: " << error.toString() << '\n';
            ++failures;
            continue;
        }
        const PluginApi* api = create();
        std::cout << "loaded " << api->name << ": run(4) = " << api->run(4) << '\n';

        // Throwing form: the exception carries the code, the library's path and the name.
        try {
            const char* version = library.importSymbol<const char*()>("kx_plugin_version")();
            std::cout << "  version " << version << '\n';
        } catch (const sl::SharedLibraryException& e) {
            std::cout << "  no version entry point:\n" << boost::diagnostic_information(e);
        }

        if (api->staysResident) {
            library.detach();
            std::cout << "  " << api->name << " stays loaded after the host lets go\n";
        } else {
            entryPoints.push_back(create);
        }
        plugins.push_back(std::move(library));
    }

    // Closes every plugin's SharedLibrary; those with an entry point still held stay loaded,
    // with their state, and the table a plugin handed out stays valid with them.
    plugins.clear();
    for (const auto& create : entryPoints) {
        const PluginApi* api = create();
        std::cout << api->name << " still loaded after its SharedLibrary closed: run(4) = " << api->run(4) << '\n';
    }
    // The last share of each goes: those plugins are unloaded now.
    entryPoints.clear();
    std::cout << failures << " plugin(s) skipped\n";
    return failures == 0 ? 0 : 1;
}

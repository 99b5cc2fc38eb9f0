// plugin-host PLUGIN...: loads each plugin, asks it for its table, runs it, and lets go.

#include "PluginApi.h"

#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <vector>

namespace sl = storage::sharedlib;

int main(int argc, char** argv) {
    // One loader for all plugins; each library keeps it alive as long as it needs it.
    const auto loader = sl::defaultLoader();
    std::vector<sl::SharedLibrary> plugins;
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
        auto* create = library.findFunction<const PluginApi*()>("kx_plugin_create", error);
        if (create == nullptr) {
            std::cout << "skipped " << argv[i] << ": no kx_plugin_create: " << error.toString() << '\n';
            ++failures;
            continue;
        }
        const PluginApi* api = create();
        std::cout << "loaded " << api->name << ": run(4) = " << api->run(4) << '\n';

        // Throwing form: the exception carries the code, the library's path and the name.
        try {
            const char* version = library.findFunction<const char*()>("kx_plugin_version")();
            std::cout << "  version " << version << '\n';
        } catch (const sl::SharedLibraryException& e) {
            std::cout << "  no version entry point:\n" << boost::diagnostic_information(e);
        }

        if (api->staysResident) {
            library.detach();
            std::cout << "  " << api->name << " stays loaded after the host lets go\n";
        }
        plugins.push_back(std::move(library));
    }

    // Unloads every plugin that was not detached.
    plugins.clear();
    std::cout << failures << " plugin(s) skipped\n";
    return failures == 0 ? 0 : 1;
}

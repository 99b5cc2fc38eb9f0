// consumer LIBRARY SYMBOL...: loads LIBRARY and prints the address of each SYMBOL, in both
// error forms. It calls nothing it does not know: only fixture_add, the project's test
// fixture's int(int, int), is called. Exit status 0 every symbol found, 1 one missing,
// 2 LIBRARY not loaded, 64 a usage error.

#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    namespace sl = storage::sharedlib;
    if (argc < 3) {
        std::cerr << "usage: consumer LIBRARY SYMBOL...\n";
        return 64;
    }
    // Error-record form: nothing is thrown for a native failure.
    sl::ErrorCode error;
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(argv[1]), error);
    if (error) {
        std::cerr << "cannot load " << argv[1] << ": " << error.toString() << '\n';
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        // Throwing form: the exception carries the code, the path and the name.
        void* address = nullptr;
        try {
            address = library.findSymbol(name);
        } catch (const sl::SharedLibraryException& e) {
            std::cerr << name << ": " << e.getErrorCode().toString() << '\n';
            status = 1;
            continue;
        }
        std::cout << name << " is at " << address << '\n';
        if (name == "fixture_add") {
            auto* add = library.findFunction<int(int, int)>(name);
            std::cout << "fixture_add(20, 22) = " << add(20, 22) << '\n';
        }
    }
    return status;
}

// The README's "Use it" program, compiled and run so that the README shows code that builds.
// Each region between two "// [name]" lines is copied into the README word for word.

// [use-it]
// use-it LIBRARY FUNCTION: loads LIBRARY and calls its double(double) FUNCTION,
// e.g. use-it libm.so.6 cos
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <iostream>

namespace sl = storage::sharedlib;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: use-it LIBRARY FUNCTION\n";
        return 64;
    }
    // Error-record form: nothing is thrown for a native failure; test the record afterwards.
    sl::ErrorCode error;
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(argv[1]), error);
    if (error) {
        std::cerr << "cannot load " << argv[1] << ": " << error.toString() << '\n'; // "126: ..."
        return 2;
    }
    // Throwing form: a SharedLibraryException carrying the code, the path and the name.
    try {
        auto* function = library.findFunction<double(double)>(argv[2]);
        std::cout << argv[2] << "(0.5) = " << function(0.5) << '\n';
    } catch (const sl::SharedLibraryException& e) {
        std::cerr << "no " << argv[2] << ": " << e.what() << '\n'; // "127: ..."
        return 1;
    }
    return 0;
}
// [use-it]

// consumer LIBRARY SYMBOL: loads LIBRARY, calls SYMBOL as int(int, int), and shows both error forms.

#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>

int main(int argc, char** argv) {
    namespace sl = storage::sharedlib;
    if (argc != 3) {
        std::cerr << "usage: consumer LIBRARY SYMBOL\n";
        return 64;
    }
    sl::ErrorCode error;
    const sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(argv[1]), error);
    if (error) {
        std::cerr << "cannot load " << argv[1] << ": " << error.toString() << '\n';
        return 2;
    }
    try {
        auto* add = library.findFunction<int(int, int)>(argv[2]);
        std::cout << argv[2] << "(20, 22) = " << add(20, 22) << '\n';
    } catch (const sl::SharedLibraryException& e) {
        std::cerr << boost::diagnostic_information(e);
        return 1;
    }
    return 0;
}

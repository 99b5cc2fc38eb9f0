#include <storage/sharedlib/LoadEach.h>

#include "Raise.h"

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <algorithm>
#include <stdexcept>

namespace storage::sharedlib {

namespace {

// The values Windows gives a request this system cannot carry out, and a name it cannot take.
constexpr int notSupported = 50;
constexpr int invalidName = 123;

// A tree whose system DLLs came from another system's folder: its DLLs were not found here. Where the
// library is no PE image, only the library itself is in it, and that is this system's own.
bool checkedElsewhere(const LoadDiagnosis& diagnosis) {
    using From = LoadDiagnosis::SystemFolderFrom;
    const bool rootIsPe = diagnosis.kind != LoadDiagnosis::Kind::notPeImage || diagnosis.chain.size() > 1;
    return diagnosis.systemFolderFrom != From::system && rootIsPe;
}

std::shared_ptr<DynamicLoader> loaderFor(LoadSearch search) {
    return search == LoadSearch::restricted ? restrictedSearchLoader() : defaultLoader();
}

} // namespace

LoadEachResult loadEach(const LoadDiagnosis& diagnosis, const std::shared_ptr<DynamicLoader>& loader,
                        ErrorCode& error) {
    if (!loader) {
        throw std::invalid_argument("storage::sharedlib::loadEach: the DLLs cannot be loaded without a loader "
                                    "(the std::shared_ptr<DynamicLoader> is empty)");
    }
    LoadEachResult result;
    if (checkedElsewhere(diagnosis)) {
        error.assign(notSupported, "the tree was checked against another system's folder, so its DLLs do not run here");
        return result;
    }
    std::vector<std::size_t> order = diagnosis.initialisationOrder();
    // The library itself last, whatever the files say of it (off Windows, a library that is no PE image
    // is this system's own): its load is the one the trial stands for.
    const bool rootIsFile = !diagnosis.tree.empty() && diagnosis.tree.front().found == DependencyNode::Found::file;
    if (rootIsFile && std::find(order.begin(), order.end(), std::size_t{0}) == order.end()) {
        order.push_back(0);
    }
    std::vector<SharedLibrary> loaded;
    for (const std::size_t node : order) {
        result.tried.push_back(node);
        ErrorCode failure;
        SharedLibrary library;
        try {
            library = SharedLibrary::load(Path::fromUtf8(diagnosis.tree[node].file), failure, loader);
        } catch (const std::invalid_argument&) {
            // Off Windows a file's name need not be UTF-8; a load takes no other.
            failure.assign(invalidName, "the file's name is not UTF-8, so no load can name it");
        }
        if (failure) {
            result.failed = true;
            result.failedName = diagnosis.tree[node].name;
            result.failedFile = diagnosis.tree[node].file;
            result.failure = failure;
            break;
        }
        loaded.push_back(std::move(library));
    }
    while (!loaded.empty()) {
        loaded.back().close();
        loaded.pop_back();
    }
    return result;
}

LoadEachResult loadEach(const LoadDiagnosis& diagnosis, LoadSearch search, ErrorCode& error) {
    return loadEach(diagnosis, loaderFor(search), error);
}

LoadEachResult loadEach(const LoadDiagnosis& diagnosis, LoadSearch search) {
    return loadEach(diagnosis, loaderFor(search));
}

LoadEachResult loadEach(const LoadDiagnosis& diagnosis, const std::shared_ptr<DynamicLoader>& loader) {
    ErrorCode error;
    LoadEachResult result = loadEach(diagnosis, loader, error);
    if (error) {
        Path library;
        try {
            library = diagnosis.tree.empty() ? Path() : Path::fromUtf8(diagnosis.tree.front().file);
        } catch (const std::invalid_argument&) {
            // Named as far as it can be: the refusal is what the exception says.
        }
        detail::raiseSharedLibraryException(error, library, nullptr);
    }
    return result;
}

std::string LoadEachResult::text(const LoadDiagnosis& diagnosis) const {
    // Counted, not listed: a tree may hold thousands.
    const auto loadedBefore = [&](std::size_t count) {
        return std::to_string(count) + (count == 1 ? " DLL" : " DLLs") +
               (count == 0 ? std::string() : ", the last " + diagnosis.tree.at(tried[count - 1]).name);
    };
    if (!failed) {
        return "loaded " + loadedBefore(tried.size()) +
               ", one at a time in the order the system initialises them, and none failed";
    }
    const std::string what =
        failure.value() == 1114 ? " failed its initialisation: its DllMain returned FALSE (" : " did not load (";
    return failedName + " (" + failedFile + ")" + what + failure.toString() + ")" +
           (tried.size() > 1 ? ", after " + loadedBefore(tried.size() - 1) + " loaded and initialised before it"
                             : std::string(", the first the load initialises"));
}

} // namespace storage::sharedlib

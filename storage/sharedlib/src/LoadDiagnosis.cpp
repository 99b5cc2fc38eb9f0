#include <storage/sharedlib/Inspect.h>

namespace storage::sharedlib {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

} // namespace

std::string LoadDiagnosis::text() const {
    const std::string path = joined(chain, " -> ");
    const std::string last = chain.empty() ? std::string() : chain.back();
    const std::string folders = searched.empty() ? std::string() : "; searched: " + joined(searched, "; ");
    switch (kind) {
    case Kind::fileMissing:
        return (file.empty() ? last : file) + " does not exist" + folders;
    case Kind::dependencyMissing:
        return last + " is missing: " + path + folders;
    case Kind::functionMissing:
        return last + " (" + file + ") lacks " + function + ", which " +
               (chain.size() > 1 ? chain[chain.size() - 2] : std::string("its importer")) + " imports: " + path;
    case Kind::wrongMachine:
        return last + " (" + file + ") is for " + fileMachine + ", this process for " + processMachine + ": " + path;
    case Kind::notPeImage:
        // Off Windows that is every ELF library: what the dynamic linker missed is in its own message.
        return chain.size() > 1 ? file + " is not a PE image: " + path
                                : file + " is not a PE image, so its dependencies are not checked here";
    case Kind::malformedImage:
        return file + " cannot be loaded: " + detail + ": " + path;
    case Kind::limitReached:
        return "stopped after " + std::to_string(filesRead) + " files at " + path +
               (detail.empty() ? std::string() : " (" + detail + ")") + ", with nothing found in the way so far";
    case Kind::nothingFound:
        break;
    }
    return "nothing found in the way of loading " + (tree.empty() ? std::string("it") : tree.front().name) + ": " +
           std::to_string(filesRead) + " files read, every import found";
}

} // namespace storage::sharedlib

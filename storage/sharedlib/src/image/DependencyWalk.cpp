#include "DependencyWalk.h"

#include "FileBytes.h"
#include "MachineText.h"
#include "PeReader.h"

#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace storage::sharedlib::image {

namespace {

using Kind = LoadDiagnosis::Kind;
using Found = DependencyNode::Found;

// Windows compares module names without regard to ASCII case.
std::string folded(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool isApiSetName(const std::string& name) {
    const std::string lower = folded(name);
    return lower.rfind("api-ms-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0;
}

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ordinalLabel(std::uint32_t ordinal) { return "#" + std::to_string(ordinal); }

struct ImageFile {
    ReadOutcome outcome = ReadOutcome::ok;
    std::string problem;
    std::uint16_t machine = 0;
    std::vector<ImageDependency> dependencies;
    // Each export by name and by ordinal, with its forwarder ("" when the code is here).
    std::unordered_map<std::string, std::string> byName;
    std::unordered_map<std::uint32_t, std::string> byOrdinal;
};

struct Resolution {
    Found found = Found::missing;
    std::filesystem::path file;
};

class Walk {
public:
    Walk(const SearchRules& rules, SystemView& system, std::uint16_t machine, const WalkLimits& limits)
        : m_rules(rules), m_system(system), m_machine(machine), m_limits(limits) {}

    LoadDiagnosis run(const std::filesystem::path& root, bool bareName) {
        const std::string rootName = bareName ? utf8(root) : utf8(root.filename());
        Resolution resolved;
        if (!bareName) {
            std::error_code error;
            if (std::filesystem::is_regular_file(root, error)) {
                resolved = Resolution{Found::file, root};
            }
        } else {
            resolved = resolve(rootName);
        }
        DependencyNode node;
        node.name = rootName;
        node.found = resolved.found;
        if (resolved.found == Found::missing) {
            m_result.kind = Kind::fileMissing;
            m_result.chain = {rootName};
            m_result.file = utf8(root);
            if (bareName) {
                m_result.searched = searched();
            }
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        node.file = utf8(resolved.file);
        if (resolved.found == Found::apiSet) {
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        const ImageFile* image = read(resolved.file);
        std::vector<std::string> chain{rootName};
        if (image == nullptr || !usable(*image, resolved.file, chain, node)) {
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        m_result.tree.push_back(std::move(node));
        m_visited.insert(folded(utf8(resolved.file)));
        visit(*image, chain, 0);
        return finish();
    }

private:
    LoadDiagnosis finish() {
        m_result.filesRead = m_files.size();
        m_result.processMachine = machineText(m_machine);
        return std::move(m_result);
    }

    bool faultFound() const { return m_result.kind != Kind::nothingFound; }

    std::vector<std::string> searched() const {
        std::vector<std::string> folders;
        for (const auto& folder : m_rules.folders) {
            folders.push_back(utf8(folder));
        }
        if (m_rules.unlistedFolders) {
            folders.emplace_back("the AddDllDirectory folders, which the system does not list");
        }
        return folders;
    }

    // A file of that name in the folder, matched without regard to ASCII case as Windows matches it.
    bool findInFolder(const std::filesystem::path& folder, const std::string& name, std::filesystem::path& file) {
        const std::string key = utf8(folder);
        auto listing = m_folders.find(key);
        if (listing == m_folders.end()) {
            std::unordered_map<std::string, std::filesystem::path> names;
            std::error_code error;
            for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                names.emplace(folded(utf8(it->path().filename())), it->path());
            }
            listing = m_folders.emplace(key, std::move(names)).first;
        }
        const auto entry = listing->second.find(folded(name));
        if (entry == listing->second.end()) {
            return false;
        }
        std::error_code error;
        if (!std::filesystem::is_regular_file(entry->second, error)) {
            return false;
        }
        file = entry->second;
        return true;
    }

    Resolution resolve(const std::string& name) {
        Resolution r;
        if (m_system.loadedFile(name, r.file)) {
            r.found = Found::loaded;
            return r;
        }
        if (isApiSetName(name)) {
            // The system resolves these names through its schema, never through a file of that name.
            r.found = m_system.apiSet(name) == SystemView::ApiSet::notImplemented ? Found::missing : Found::apiSet;
            return r;
        }
        if (m_system.knownDll(name, r.file)) {
            r.found = Found::file;
            return r;
        }
        for (const auto& folder : m_rules.folders) {
            if (findInFolder(folder, name, r.file)) {
                r.found = Found::file;
                return r;
            }
        }
        return r;
    }

    const ImageFile* read(const std::filesystem::path& file) {
        const std::string key = folded(utf8(file));
        const auto known = m_files.find(key);
        if (known != m_files.end()) {
            return known->second.get();
        }
        if (m_files.size() >= m_limits.maxFiles) {
            return nullptr;
        }
        auto image = std::make_unique<ImageFile>();
        FileBytes bytes;
        std::string problem;
        if (bytes.open(Path::fromUtf8(utf8(file)), problem) != FileBytes::Opened::ok) {
            image->outcome = ReadOutcome::readFailed;
            image->problem = "cannot open the file: " + problem;
        } else {
            ImageInfo info;
            ReadResult result = readImage(bytes, info);
            image->outcome = result.outcome;
            image->problem = std::move(result.problem);
            image->machine = info.machine;
            image->dependencies = std::move(info.dependencies);
            for (ImageExport& e : info.exports) {
                image->byOrdinal.emplace(e.ordinal, e.forwarder);
                if (!e.name.empty()) {
                    image->byName.emplace(std::move(e.name), std::move(e.forwarder));
                }
            }
        }
        return m_files.emplace(key, std::move(image)).first->second.get();
    }

    void fault(Kind kind, const std::vector<std::string>& chain, const std::filesystem::path& file) {
        if (faultFound()) {
            return;
        }
        m_result.kind = kind;
        m_result.chain = chain;
        m_result.file = file.empty() ? std::string() : utf8(file);
    }

    // Whether the file can be loaded at all; if not, says why in the node and the diagnosis.
    bool usable(const ImageFile& image, const std::filesystem::path& file, const std::vector<std::string>& chain,
                DependencyNode& node) {
        switch (image.outcome) {
        case ReadOutcome::ok:
            break;
        case ReadOutcome::notPe:
            node.problem = image.problem;
            fault(Kind::notPeImage, chain, file);
            return false;
        case ReadOutcome::malformed:
        case ReadOutcome::readFailed:
            node.problem = image.problem;
            if (!faultFound()) {
                m_result.detail = image.problem;
            }
            fault(Kind::malformedImage, chain, file);
            return false;
        }
        if (image.machine != m_machine) {
            node.problem = "for " + machineText(image.machine) + ", not " + machineText(m_machine);
            if (!faultFound()) {
                m_result.fileMachine = machineText(image.machine);
            }
            fault(Kind::wrongMachine, chain, file);
            return false;
        }
        return true;
    }

    // "" when the image exports the function (following forwarders), else why not.
    std::string lacks(const ImageFile& image, const std::string& name, std::uint32_t ordinal, bool byOrdinal,
                      unsigned hops) {
        const std::string* forwarder = nullptr;
        if (byOrdinal) {
            const auto found = image.byOrdinal.find(ordinal);
            if (found == image.byOrdinal.end()) {
                return ordinalLabel(ordinal);
            }
            forwarder = &found->second;
        } else {
            const auto found = image.byName.find(name);
            if (found == image.byName.end()) {
                return name;
            }
            forwarder = &found->second;
        }
        if (forwarder->empty()) {
            return "";
        }
        const std::string label = byOrdinal ? ordinalLabel(ordinal) : name;
        const std::string target = *forwarder;
        if (hops >= m_limits.maxForwarderHops) {
            return label + " (forwarded more than " + std::to_string(m_limits.maxForwarderHops) + " times: " + target +
                   ")";
        }
        const std::size_t dot = target.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == target.size()) {
            return label + " (forwarded to " + target + ", which names no DLL and function)";
        }
        const std::string module = target.substr(0, dot) + ".dll";
        const std::string function = target.substr(dot + 1);
        const Resolution resolved = resolve(module);
        if (resolved.found == Found::missing) {
            return label + " (forwarded to " + target + ", and " + module + " is missing)";
        }
        if (resolved.found == Found::apiSet) {
            return "";
        }
        const ImageFile* next = read(resolved.file);
        if (next == nullptr) {
            return "";
        }
        if (next->outcome != ReadOutcome::ok) {
            return label + " (forwarded to " + target + ", and " + utf8(resolved.file) + ": " + next->problem + ")";
        }
        std::string why;
        if (function[0] == '#') {
            std::uint32_t forwardedOrdinal = 0;
            for (std::size_t i = 1; i < function.size() && function[i] >= '0' && function[i] <= '9'; ++i) {
                forwardedOrdinal = forwardedOrdinal * 10 + static_cast<std::uint32_t>(function[i] - '0');
                if (forwardedOrdinal > 0xffff) {
                    break;
                }
            }
            why = lacks(*next, std::string(), forwardedOrdinal, true, hops + 1);
        } else {
            why = lacks(*next, function, 0, false, hops + 1);
        }
        if (why.empty()) {
            return "";
        }
        return why == function ? label + " (forwarded to " + target + ", which " + utf8(resolved.file) + " lacks)"
                               : label + " (forwarded to " + target + ", then " + why + ")";
    }

    void visit(const ImageFile& image, const std::vector<std::string>& chain, unsigned depth) {
        for (const ImageDependency& dependency : image.dependencies) {
            // Delay-loaded DLLs are loaded at their first call, not with the library.
            if (dependency.delayLoaded) {
                continue;
            }
            std::vector<std::string> path = chain;
            path.push_back(dependency.dllName);
            DependencyNode node;
            node.depth = depth + 1;
            node.name = dependency.dllName;
            const Resolution resolved = resolve(dependency.dllName);
            node.found = resolved.found;
            if (resolved.found == Found::missing) {
                if (!faultFound()) {
                    m_result.searched = isApiSetName(dependency.dllName)
                                            ? std::vector<std::string>{"the system's API-set schema"}
                                            : searched();
                }
                fault(Kind::dependencyMissing, path, {});
                m_result.tree.push_back(std::move(node));
                continue;
            }
            if (resolved.found == Found::apiSet) {
                m_result.tree.push_back(std::move(node));
                continue;
            }
            node.file = utf8(resolved.file);
            const ImageFile* next = read(resolved.file);
            if (next == nullptr) {
                fault(Kind::limitReached, path, {});
                m_result.tree.push_back(std::move(node));
                return;
            }
            if (!usable(*next, resolved.file, path, node)) {
                m_result.tree.push_back(std::move(node));
                continue;
            }
            for (const ImportedFunction& function : dependency.functions) {
                const std::string why = lacks(*next, function.name, function.ordinal, function.byOrdinal, 0);
                if (!why.empty()) {
                    node.lacking.push_back(why);
                    if (!faultFound()) {
                        m_result.function = why;
                    }
                    fault(Kind::functionMissing, path, resolved.file);
                }
            }
            const bool repeated = !m_visited.insert(folded(node.file)).second;
            node.repeated = repeated;
            m_result.tree.push_back(std::move(node));
            if (repeated) {
                continue;
            }
            if (depth + 1 >= m_limits.maxDepth) {
                fault(Kind::limitReached, path, {});
                continue;
            }
            visit(*next, path, depth + 1);
        }
    }

    const SearchRules& m_rules;
    SystemView& m_system;
    const std::uint16_t m_machine;
    const WalkLimits& m_limits;
    LoadDiagnosis m_result;
    std::unordered_map<std::string, std::unique_ptr<ImageFile>> m_files;
    std::unordered_map<std::string, std::unordered_map<std::string, std::filesystem::path>> m_folders;
    std::unordered_set<std::string> m_visited;
};

} // namespace

LoadDiagnosis walkDependencies(const std::filesystem::path& root, bool bareName, const SearchRules& rules,
                               SystemView& system, std::uint16_t machine, const WalkLimits& limits) {
    return Walk(rules, system, machine, limits).run(root, bareName);
}

std::uint16_t processMachine() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    return 0x8664;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return 0xaa64;
#elif defined(__i386__) || defined(_M_IX86)
    return 0x014c;
#elif defined(__arm__) || defined(_M_ARM)
    return 0x01c4;
#else
    return 0;
#endif
}

} // namespace storage::sharedlib::image

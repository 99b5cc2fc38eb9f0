#include "DependencyWalk.h"

#include "FileBytes.h"
#include "FolderSearch.h"
#include "LoadName.h"
#include "MachineText.h"
#include "Manifest.h"
#include "PathText.h"
#include "PeReader.h"
#include "SearchOrder.h"
#include "SystemDllNames.h"
#include "TextBudget.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace storage::sharedlib::image {

namespace {

using Kind = LoadDiagnosis::Kind;
using Fault = LoadDiagnosis::Fault;
using Found = DependencyNode::Found;

bool isApiSetName(const std::string& name) {
    const std::string lower = foldedAscii(name);
    return lower.rfind("api-ms-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0;
}

std::string ordinalLabel(std::uint32_t ordinal) { return "#" + std::to_string(ordinal); }

bool is64BitMachine(std::uint16_t machine) { return machine == 0x8664 || machine == 0xaa64 || machine == 0x0200; }

std::string sizeText(std::uint64_t bytes) {
    return bytes % (std::uint64_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                 : std::to_string(bytes) + " bytes";
}

struct ImageFile;

// What following one forwarded export found, kept so that each is followed once however many
// imports reach it. A verdict cut short by the hop limit depends on where the walk came from, so
// it is not kept.
struct Verdict {
    enum class State : std::uint8_t { unknown, following, found, failed };
    enum class Reason : std::uint8_t { none, tooManyHops, namesNoFunction, moduleMissing, unreadable, lacking };
    State state = State::unknown;
    Reason reason = Reason::none;
    bool cut = false;
    unsigned hops = 0;
    // The last forwarder followed, and the file it led to.
    const std::string* lastTarget = nullptr;
    const ImageFile* lastFile = nullptr;
};

struct Forward {
    std::string target;
    Verdict verdict;
};

// What the walk keeps of a file: whether it can be loaded, the export look-up its importers need,
// and its import list only until its own dependencies have been walked.
struct ImageFile {
    std::string path;
    ReadOutcome outcome = ReadOutcome::ok;
    bool missing = false;
    std::string problem;
    std::uint16_t machine = 0;
    bool is64Bit = false;
    bool hasEntryPoint = false;
    bool visited = false;
    std::vector<ImageDependency> dependencies;
    // What its manifest asks for, or why it cannot be read.
    std::vector<std::string> assemblies;
    std::string manifestProblem;
    // Each export by name and by ordinal: 0 when its code is here, else 1 + its index in `forwards`.
    std::unordered_map<std::string, std::uint32_t> byName;
    std::unordered_map<std::uint32_t, std::uint32_t> byOrdinal;
    std::vector<Forward> forwards;
};

struct Resolution {
    Found found = Found::missing;
    std::filesystem::path file;
    ImageFile* image = nullptr;
    // Copies the search went past, and for a missing DLL its copies the rules do not search: said on
    // the first node this resolution gives.
    std::vector<PassedOverCopy> passedOver;
    std::vector<FoundElsewhere> elsewhere;
    bool said = false;
};

constexpr std::size_t maxElsewhere = 8;
constexpr std::size_t maxManifestNotes = 8;

std::vector<std::filesystem::path> folderPaths(const std::vector<SearchFolder>& places) {
    std::vector<std::filesystem::path> folders;
    for (const SearchFolder& place : places) {
        if (!place.folder.empty()) {
            folders.push_back(place.folder);
        }
    }
    return folders;
}

SearchedFolder shownFolder(const SearchFolder& place) {
    SearchedFolder shown;
    shown.folder = utf8Of(place.folder);
    shown.reason = place.reason;
    shown.pathEntry = place.pathEntry;
    return shown;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += text.empty() ? "" : ", ";
        text += name;
    }
    return text;
}

struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<std::uint64_t>()(id.index * 0x9e3779b97f4a7c15ull ^ id.volume);
    }
};

class Walk {
public:
    Walk(const SearchRules& rules, SystemView& system, std::uint16_t machine, const WalkLimits& limits)
        : m_rules(rules),
          m_system(system),
          m_machine(machine),
          m_limits(limits),
          m_budget(limits.maxTextBytes),
          m_search(folderPaths(rules.folders), m_budget) {}

    LoadDiagnosis run(const std::filesystem::path& root, bool searched) {
        // A path ending in a separator has no file name: it is named whole, so no line names nothing.
        const std::string rootName = searched || root.filename().empty() ? utf8Of(root) : utf8Of(root.filename());
        m_result.notFollowed = m_rules.notFollowed;
        m_result.rules = m_rules.name;
        DependencyNode node;
        node.name = rootName;
        Resolution given;
        Resolution* resolved = &given;
        const LoadName rootLoadName = readLoadName(rootName);
        if (searched) {
            resolved = &resolve(rootLoadName);
            tellSearch(*resolved, node);
        } else {
            given.found = Found::file;
            given.file = root;
        }
        ImageFile* image =
            resolved->found == Found::file || resolved->found == Found::loaded ? imageOf(*resolved) : nullptr;
        if (resolved->found == Found::missing || (image != nullptr && image->missing)) {
            Fault& missing = fault(Kind::fileMissing, rootName, utf8Of(root));
            missing.chain = {rootName};
            missing.lookedIn = searched ? lookedIn(rootLoadName) : Fault::LookedIn::itsPath;
            keepElsewhere(missing, resolved->elsewhere);
            node.found = Found::missing;
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        node.found = resolved->found;
        node.file = utf8Of(resolved->file);
        node.hasEntryPoint = image != nullptr && image->hasEntryPoint;
        if (image == nullptr) {
            if (resolved->found != Found::apiSet) {
                stop(rootName, "the limit of " + std::to_string(m_limits.maxFiles) + " files");
            }
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        if (textLimitReached(rootName) || !usable(*image, node, rootName)) {
            m_result.tree.push_back(std::move(node));
            return finish();
        }
        noteManifest(*image, node);
        m_result.tree.push_back(std::move(node));
        image->visited = true;
        m_mapped.emplace(foldedAscii(utf8Of(resolved->file.filename())), *resolved);
        m_stack.push_back(0);
        visit(*image, 0);
        return finish();
    }

    WalkCounts counts() const {
        WalkCounts counts;
        counts.folderLookups = m_search.lookups();
        counts.foldersListed = m_search.listed();
        counts.bytesRead = m_budget.bytesRead();
        counts.textBytes = m_budget.fileText();
        return counts;
    }

private:
    LoadDiagnosis finish() {
        m_result.filesRead = m_opened;
        m_result.processMachine = machineText(m_machine);
        noteSearchOrder();
        putFaultsInOrder();
        return std::move(m_result);
    }

    // The DLL names from the library given to `pending`, the one the walk is at.
    std::vector<std::string> chainTo(const std::string& pending) const {
        std::vector<std::string> chain;
        for (const std::size_t index : m_stack) {
            chain.push_back(m_result.tree[index].name);
        }
        chain.push_back(pending);
        return chain;
    }

    // Records a fault of `pending`, whose node is the next the tree gets unless `node` says which it
    // is; kept and counted like the tree.
    Fault& fault(Kind kind, const std::string& pending, const std::string& file, std::size_t node = SIZE_MAX) {
        Fault added;
        added.kind = kind;
        added.chain = chainTo(pending);
        added.file = file;
        added.node = node == SIZE_MAX ? m_result.tree.size() : node;
        m_budget.take(sizeof(Fault) + file.size());
        for (const std::string& name : added.chain) {
            m_budget.take(name.size());
        }
        m_result.faults.push_back(std::move(added));
        return m_result.faults.back();
    }

    // The system meets the files before any function: it maps the whole tree, failing at a file it
    // cannot find or load, before it binds one import. A limit ends the list: past it nothing is known.
    static int stage(Kind kind) {
        switch (kind) {
        case Kind::functionMissing:
            return 1;
        case Kind::limitReached:
            return 2;
        case Kind::nothingFound:
        case Kind::fileMissing:
        case Kind::dependencyMissing:
        case Kind::wrongMachine:
        case Kind::notPeImage:
        case Kind::malformedImage:
            break;
        }
        return 0;
    }

    // The faults in the system's order, the first of them in the single-fault fields.
    void putFaultsInOrder() {
        std::stable_sort(m_result.faults.begin(), m_result.faults.end(),
                         [](const Fault& a, const Fault& b) { return stage(a.kind) < stage(b.kind); });
        if (m_result.faults.empty()) {
            return;
        }
        const Fault& first = m_result.faults.front();
        m_result.kind = first.kind;
        m_result.chain = first.chain;
        m_result.file = first.file;
        m_result.function = first.function;
        m_result.fileMachine = first.fileMachine;
        m_result.detail = first.detail;
        m_result.foundElsewhere = first.foundElsewhere;
        switch (first.lookedIn) {
        case Fault::LookedIn::folders:
            for (const SearchedFolder& place : m_result.searchFolders) {
                m_result.searched.push_back(placeText(place));
            }
            break;
        case Fault::LookedIn::apiSetSchema: {
            SearchedFolder schema;
            schema.reason = SearchedFolder::Reason::apiSetSchema;
            m_result.searched = {placeText(schema)};
            break;
        }
        case Fault::LookedIn::itsPath:
            break;
        }
    }

    // Ends the walk at a limit, listed as the last fault.
    void stop(const std::string& pending, const std::string& limit) {
        m_stopped = true;
        limitFault(pending, limit);
    }

    // One limit is said, the first met: the walk did not look past it.
    void limitFault(const std::string& pending, const std::string& limit, std::size_t node = SIZE_MAX) {
        if (m_limitSaid) {
            return;
        }
        m_limitSaid = true;
        m_budget.take(limit.size());
        fault(Kind::limitReached, pending, {}, node).detail = limit;
    }

    bool textLimitReached(const std::string& pending) {
        if (!m_budget.exhausted()) {
            return false;
        }
        if (!m_stopped) {
            stop(pending, "the limit of " + sizeText(TextBudget::base) + " of text and " +
                              std::to_string(TextBudget::perByteRead) + " bytes more for each byte read, at most " +
                              sizeText(m_budget.limit()));
        }
        return true;
    }

    // The rules' order into the diagnosis, each place with why it is there and whether it exists.
    void noteSearchOrder() {
        std::size_t index = 0;
        for (const SearchFolder& place : m_rules.folders) {
            SearchedFolder shown = shownFolder(place);
            if (!place.folder.empty()) {
                shown.exists = m_search.exists(index++);
            }
            m_result.searchFolders.push_back(std::move(shown));
        }
    }

    // A missing DLL's copies elsewhere, on its fault wherever the fault is met; counted as kept again.
    void keepElsewhere(Fault& missing, const std::vector<FoundElsewhere>& copies) {
        for (const FoundElsewhere& copy : copies) {
            m_budget.take(copy.file.size() + copy.where.folder.size());
        }
        missing.foundElsewhere = copies;
    }

    // What a resolution found on the way, on the first node that shows it.
    void tellSearch(Resolution& resolved, DependencyNode& node) {
        if (resolved.said) {
            return;
        }
        resolved.said = true;
        node.passedOver = resolved.passedOver;
        node.foundElsewhere = resolved.elsewhere;
    }

    // A file's manifest, said once for the file's first node: the assemblies it asks for, which the
    // diagnosis cannot check, or why it cannot be read.
    void noteManifest(const ImageFile& image, DependencyNode& node) {
        if (image.assemblies.empty() && image.manifestProblem.empty()) {
            return;
        }
        node.assemblies = image.assemblies;
        if (++m_manifestNotes > maxManifestNotes) {
            return;
        }
        std::string note = node.name + " (" + image.path + ") has a manifest ";
        if (!image.manifestProblem.empty()) {
            note += "the diagnosis cannot read (" + image.manifestProblem +
                    "): what the system makes of it is not modelled (Windows fails the load with 14001 when a "
                    "manifest is malformed; Wine loads the DLL all the same)";
        } else {
            const bool several = image.assemblies.size() > 1;
            note += std::string("that asks for the side-by-side assembl") + (several ? "ies " : "y ") +
                    joinedNames(image.assemblies) + ": whether the system supplies " + (several ? "them" : "it") +
                    " depends on an activation context, which the diagnosis does not model (Windows fails the load "
                    "with 14001 when it cannot; Wine loads the DLL all the same)";
        }
        if (m_manifestNotes == maxManifestNotes) {
            note += "; further DLLs with manifests are not named";
        }
        m_budget.take(note.size());
        m_result.notFollowed.push_back(std::move(note));
    }

    Fault::LookedIn lookedIn(const LoadName& name) const {
        if (isApiSetName(name.text) && name.form == LoadName::Form::bare) {
            return Fault::LookedIn::apiSetSchema;
        }
        return name.form == LoadName::Form::bare || name.form == LoadName::Form::relative ? Fault::LookedIn::folders
                                                                                          : Fault::LookedIn::itsPath;
    }

    // A DLL of the system's own, missing only because no Windows system folder is known: not blamed.
    bool notChecked(const LoadName& name) const {
        return !m_rules.systemFolderKnown && name.form == LoadName::Form::bare && isSystemDllName(name.file);
    }

    // The file a name with a path part refers to, as the system reads the path; false when it
    // names nothing here (a drive or share on a system without them, a device).
    bool fileOfPath(const LoadName& name, std::filesystem::path& file) const {
        std::string path;
        switch (name.form) {
        case LoadName::Form::absolute:
            path = name.root + name.folder;
            break;
        case LoadName::Form::rooted:
            path = utf8Of(m_rules.currentFolder.root_name()) + name.folder;
            break;
        case LoadName::Form::driveRelative: {
            const std::string current = utf8Of(m_rules.currentFolder.root_name());
            path = !current.empty() && foldedAscii(current) == foldedAscii(name.root)
                       ? utf8Of(m_rules.currentFolder) + (name.folder.empty() ? "" : "/" + name.folder)
                       : name.root + "/" + name.folder;
            break;
        }
        case LoadName::Form::bare:
        case LoadName::Form::relative:
        case LoadName::Form::device:
            return false;
        }
        if (name.file.empty()) {
            return false;
        }
        file = std::filesystem::u8path(path) / std::filesystem::u8path(name.file);
        if (!name.verbatim) {
            file = file.lexically_normal();
        }
        // A drive or a share means nothing where paths have no root name.
        const bool needsRoot = name.form == LoadName::Form::absolute || name.form == LoadName::Form::driveRelative;
        std::error_code error;
        return (file.has_root_name() || !needsRoot) && std::filesystem::is_regular_file(file, error);
    }

    Resolution resolveAnew(const LoadName& name) {
        Resolution r;
        if (name.form == LoadName::Form::bare) {
            if (m_system.loadedFile(name.text, r.file)) {
                r.found = Found::loaded;
                return r;
            }
            if (isApiSetName(name.text)) {
                // The system resolves these names through its schema, never through a file of that name.
                r.found =
                    m_system.apiSet(name.text) == SystemView::ApiSet::notImplemented ? Found::missing : Found::apiSet;
                return r;
            }
            if (m_system.knownDll(name.file, r.file)) {
                r.found = Found::file;
                return r;
            }
        }
        if (name.form != LoadName::Form::bare && name.form != LoadName::Form::relative) {
            r.found = fileOfPath(name, r.file) ? Found::file : Found::missing;
            return r;
        }
        if (!name.file.empty() && findInFolders(name, r)) {
            return r;
        }
        // A system DLL no system folder could hold is not blamed, nor looked for elsewhere.
        if (!notChecked(name)) {
            r.elsewhere = lookElsewhere(name);
        }
        return r;
    }

    // The first copy the loader would take: a copy for another machine is passed over and the search
    // goes on (Wine's loader does so); one that is not a PE image, or is malformed, ends it. When
    // every copy is for another machine, the first stands as the file and the load's fault.
    bool findInFolders(const LoadName& name, Resolution& r) {
        std::size_t from = 0;
        std::size_t at = 0;
        std::filesystem::path copy;
        std::filesystem::path first;
        ImageFile* firstImage = nullptr;
        while (m_search.find(name.folder, name.file, from, copy, at)) {
            ImageFile* image = read(copy);
            if (image == nullptr || image->outcome != ReadOutcome::ok || image->machine == m_machine) {
                r.found = Found::file;
                r.file = copy;
                r.image = image;
                return true;
            }
            if (first.empty()) {
                first = copy;
                firstImage = image;
            }
            PassedOverCopy passed{utf8Of(copy), "for " + machineText(image->machine)};
            m_budget.take(passed.file.size() + passed.why.size());
            r.passedOver.push_back(std::move(passed));
            from = at + 1;
            if (m_budget.exhausted()) {
                break;
            }
        }
        if (first.empty()) {
            return false;
        }
        r.found = Found::file;
        r.file = first;
        r.image = firstImage;
        r.passedOver.erase(r.passedOver.begin());
        return true;
    }

    // Copies of a missing DLL in the folders these rules do not search that would load, each with
    // what the other rules make of it.
    std::vector<FoundElsewhere> lookElsewhere(const LoadName& name) {
        std::vector<FoundElsewhere> found;
        if (m_rules.elsewhere.empty() || name.file.empty()) {
            return found;
        }
        if (!m_elsewhere) {
            std::vector<std::filesystem::path> folders;
            for (const SearchRules::Elsewhere& place : m_rules.elsewhere) {
                folders.push_back(place.folder.folder);
            }
            m_elsewhere = std::make_unique<FolderSearch>(std::move(folders), m_budget);
        }
        std::size_t from = 0;
        std::size_t at = 0;
        std::filesystem::path copy;
        while (found.size() < maxElsewhere && !m_budget.exhausted() &&
               m_elsewhere->find(name.folder, name.file, from, copy, at)) {
            from = at + 1;
            const ImageFile* image = read(copy);
            if (image == nullptr) {
                break;
            }
            if (image->outcome != ReadOutcome::ok || image->machine != m_machine) {
                continue;
            }
            const SearchRules::Elsewhere& place = m_rules.elsewhere[at];
            FoundElsewhere copyThere{utf8Of(copy), shownFolder(place.folder), place.plainRulesFindIt,
                                     place.restrictedRulesFindIt, place.planted};
            m_budget.take(copyThere.file.size() + copyThere.where.folder.size());
            found.push_back(std::move(copyThere));
        }
        return found;
    }

    // Each name resolved once; a bare name the load has already mapped is that module, by base name.
    Resolution& resolve(const LoadName& name) {
        const bool bare = name.form == LoadName::Form::bare;
        const std::string key = (bare ? "" : "/") + foldedAscii(name.text);
        auto known = m_byName.find(key);
        if (known != m_byName.end() && known->second.found != Found::missing) {
            return known->second;
        }
        if (bare) {
            const auto mapped = m_mapped.find(foldedAscii(name.file));
            if (mapped != m_mapped.end()) {
                return mapped->second;
            }
        }
        if (known != m_byName.end()) {
            return known->second;
        }
        m_budget.take(key.size());
        return m_byName.emplace(key, resolveAnew(name)).first->second;
    }

    ImageFile* imageOf(Resolution& resolved) {
        if (resolved.image == nullptr) {
            resolved.image = read(resolved.file);
        }
        return resolved.image;
    }

    // The file under any of its names: read once, by its identity where the system can say it.
    ImageFile* read(const std::filesystem::path& file) {
        FileIdentity identity;
        const bool identified = m_system.fileIdentity(file, identity);
        const std::string pathKey = identified ? std::string() : foldedAscii(utf8Of(file));
        if (identified) {
            const auto known = m_byIdentity.find(identity);
            if (known != m_byIdentity.end()) {
                return known->second;
            }
        } else {
            const auto known = m_byPath.find(pathKey);
            if (known != m_byPath.end()) {
                return known->second;
            }
        }
        if (m_files.size() >= m_limits.maxFiles) {
            return nullptr;
        }
        m_files.push_back(load(file));
        ImageFile* image = m_files.back().get();
        if (identified) {
            m_byIdentity.emplace(identity, image);
        } else {
            m_byPath.emplace(pathKey, image);
        }
        return image;
    }

    std::unique_ptr<ImageFile> load(const std::filesystem::path& file) {
        auto image = std::make_unique<ImageFile>();
        image->path = utf8Of(file);
        m_budget.take(image->path.size());
        FileBytes bytes;
        std::string problem;
        // By the name the folder gave: off Windows it need not be UTF-8, which a Path must be.
        const FileBytes::Opened opened = bytes.open(file, problem);
        if (opened != FileBytes::Opened::ok) {
            image->outcome = ReadOutcome::readFailed;
            image->missing = opened == FileBytes::Opened::missing;
            image->problem = "cannot open the file: " + problem;
            return image;
        }
        ++m_opened;
        ImageInfo info;
        ManifestRead manifest;
        ReadResult result = readImage(bytes, info, ReaderLimits(), ImageTables::all, &manifest);
        // A part read twice (the reader's buffers taken back) adds nothing to what the file holds.
        m_budget.read(std::min(bytes.bytesRead(), bytes.size()));
        image->outcome = result.outcome;
        image->problem = std::move(result.problem);
        image->machine = info.machine;
        image->is64Bit = info.is64Bit;
        image->hasEntryPoint = info.entryPoint != 0;
        // Everything the reader handed out counts, each time it did, before any of it is kept.
        for (const ImageExport& e : info.exports) {
            m_budget.take(e.name.size() + e.forwarder.size());
        }
        for (const ImageDependency& d : info.dependencies) {
            m_budget.take(d.dllName.size());
            for (const ImportedFunction& f : d.functions) {
                m_budget.take(f.name.size());
            }
        }
        if (m_budget.exhausted()) {
            return image;
        }
        if (result.outcome == ReadOutcome::ok) {
            noteManifestOf(manifest, *image);
        }
        image->dependencies = std::move(info.dependencies);
        for (ImageExport& e : info.exports) {
            const auto slot = image->byOrdinal.emplace(e.ordinal, 0).first;
            if (slot->second == 0 && !e.forwarder.empty()) {
                image->forwards.push_back(Forward{std::move(e.forwarder), Verdict()});
                slot->second = static_cast<std::uint32_t>(image->forwards.size());
            }
            if (!e.name.empty()) {
                image->byName.emplace(std::move(e.name), slot->second);
            }
        }
        return image;
    }

    void noteManifestOf(const ManifestRead& manifest, ImageFile& image) {
        if (!manifest.problem.empty()) {
            image.manifestProblem = "its resource directory: " + manifest.problem;
        } else if (!manifest.text.empty()) {
            ManifestDependencies dependencies = manifestDependencies(manifest.text);
            image.assemblies = std::move(dependencies.assemblies);
            image.manifestProblem = std::move(dependencies.problem);
        }
        for (const std::string& assembly : image.assemblies) {
            m_budget.take(assembly.size());
        }
        m_budget.take(image.manifestProblem.size());
    }

    // Whether the file can be loaded at all; if not, says why in the node and the diagnosis.
    bool usable(const ImageFile& image, DependencyNode& node, const std::string& pending) {
        std::string problem;
        Kind kind = Kind::malformedImage;
        switch (image.outcome) {
        case ReadOutcome::ok:
            break;
        case ReadOutcome::notPe:
            kind = Kind::notPeImage;
            problem = image.problem;
            break;
        case ReadOutcome::malformed:
        case ReadOutcome::readFailed:
            problem = image.problem;
            break;
        }
        if (problem.empty() && image.machine != m_machine) {
            node.problem = "for " + machineText(image.machine) + ", not " + machineText(m_machine);
            m_budget.take(node.problem.size());
            fault(Kind::wrongMachine, pending, node.file).fileMachine = machineText(image.machine);
            return false;
        }
        if (problem.empty() && is64BitMachine(image.machine) != image.is64Bit) {
            // The system refuses it (193, or 126 one level up): the header's layout must be the machine's.
            problem = "its machine is " + machineText(image.machine) + " but its optional header is " +
                      (image.is64Bit ? "PE32+, not PE32" : "PE32, not PE32+");
        }
        if (problem.empty()) {
            return true;
        }
        m_budget.take(problem.size());
        Fault& unusable = fault(kind, pending, node.file);
        unusable.unreadable = image.outcome == ReadOutcome::readFailed;
        if (kind == Kind::malformedImage) {
            m_budget.take(problem.size());
            unusable.detail = problem;
        }
        node.problem = std::move(problem);
        return false;
    }

    // What following a forwarded export finds, each export followed once.
    Verdict follow(Forward& forward, unsigned hopsLeft) {
        if (forward.verdict.state == Verdict::State::found || forward.verdict.state == Verdict::State::failed) {
            return forward.verdict;
        }
        Verdict failed;
        failed.state = Verdict::State::failed;
        failed.reason = Verdict::Reason::tooManyHops;
        failed.hops = 1;
        failed.lastTarget = &forward.target;
        if (forward.verdict.state == Verdict::State::following) {
            // A loop: every export on it, and every one leading into it, forwards for ever.
            return failed;
        }
        if (hopsLeft == 0) {
            failed.cut = true;
            return failed;
        }
        forward.verdict.state = Verdict::State::following;
        const Verdict verdict = followOnce(forward, hopsLeft);
        forward.verdict = verdict.cut ? Verdict() : verdict;
        return verdict;
    }

    Verdict followOnce(const Forward& forward, unsigned hopsLeft) {
        Verdict verdict;
        verdict.state = Verdict::State::failed;
        verdict.hops = 1;
        verdict.lastTarget = &forward.target;
        const std::string& target = forward.target;
        const std::size_t dot = target.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == target.size()) {
            verdict.reason = Verdict::Reason::namesNoFunction;
            return verdict;
        }
        const LoadName module = readLoadName(std::string_view(target).substr(0, dot));
        Resolution& resolved = resolve(module);
        Verdict found;
        found.state = Verdict::State::found;
        if (resolved.found == Found::missing && notChecked(module)) {
            return found;
        }
        if (resolved.found == Found::missing) {
            verdict.reason = Verdict::Reason::moduleMissing;
            return verdict;
        }
        if (resolved.found == Found::apiSet) {
            return found;
        }
        ImageFile* next = imageOf(resolved);
        if (next == nullptr || m_budget.exhausted()) {
            // The walk stops at its limit; nothing is said of this export.
            found.cut = true;
            return found;
        }
        verdict.lastFile = next;
        if (next->outcome != ReadOutcome::ok) {
            verdict.reason = Verdict::Reason::unreadable;
            return verdict;
        }
        const std::string function = target.substr(dot + 1);
        std::uint32_t slot = 0;
        if (function[0] == '#') {
            std::uint32_t ordinal = 0;
            for (std::size_t i = 1; i < function.size() && function[i] >= '0' && function[i] <= '9'; ++i) {
                ordinal = ordinal * 10 + static_cast<std::uint32_t>(function[i] - '0');
                if (ordinal > 0xffff) {
                    break;
                }
            }
            const auto at = next->byOrdinal.find(ordinal);
            if (at == next->byOrdinal.end()) {
                verdict.reason = Verdict::Reason::lacking;
                return verdict;
            }
            slot = at->second;
        } else {
            const auto at = next->byName.find(function);
            if (at == next->byName.end()) {
                verdict.reason = Verdict::Reason::lacking;
                return verdict;
            }
            slot = at->second;
        }
        if (slot == 0) {
            return found;
        }
        const Verdict further = follow(next->forwards[slot - 1], hopsLeft - 1);
        if (further.state == Verdict::State::found) {
            return further;
        }
        Verdict failed = further;
        failed.hops = further.hops + 1;
        return failed;
    }

    // "" when the image exports the function (forwarders followed), else why not: the function,
    // the first forwarder and the last, never a text per hop.
    std::string lacks(ImageFile& image, const ImportedFunction& function) {
        std::string label = function.byOrdinal ? ordinalLabel(function.ordinal) : function.name;
        std::uint32_t slot = 0;
        if (function.byOrdinal) {
            const auto at = image.byOrdinal.find(function.ordinal);
            if (at == image.byOrdinal.end()) {
                return label;
            }
            slot = at->second;
        } else {
            const auto at = image.byName.find(function.name);
            if (at == image.byName.end()) {
                return label;
            }
            slot = at->second;
        }
        if (slot == 0) {
            return "";
        }
        const Forward& forward = image.forwards[slot - 1];
        const Verdict verdict = follow(image.forwards[slot - 1], m_limits.maxForwarderHops);
        if (verdict.state == Verdict::State::found) {
            return "";
        }
        if (verdict.reason == Verdict::Reason::tooManyHops) {
            return label + " (forwarded more than " + std::to_string(m_limits.maxForwarderHops) +
                   " times: " + forward.target + ")";
        }
        std::string why = label + " (forwarded to " + forward.target;
        if (verdict.hops > 1) {
            why += ", then to " + *verdict.lastTarget;
        }
        switch (verdict.reason) {
        case Verdict::Reason::namesNoFunction:
            why += ", which names no DLL and function";
            break;
        case Verdict::Reason::moduleMissing:
            why += ", and " +
                   readLoadName(std::string_view(*verdict.lastTarget).substr(0, verdict.lastTarget->rfind('.'))).text +
                   " is missing";
            break;
        case Verdict::Reason::unreadable:
            why += ", and " + verdict.lastFile->path + ": " + verdict.lastFile->problem;
            break;
        case Verdict::Reason::lacking:
            why += ", which " + verdict.lastFile->path + " lacks";
            break;
        case Verdict::Reason::none:
        case Verdict::Reason::tooManyHops:
            break;
        }
        return why + ")";
    }

    void visit(ImageFile& image, unsigned depth) {
        // Dropped once walked: no file's import list outlives the walk of its own dependencies.
        std::vector<ImageDependency> dependencies;
        dependencies.swap(image.dependencies);
        for (ImageDependency& dependency : dependencies) {
            if (m_stopped) {
                return;
            }
            // Delay-loaded DLLs are loaded at their first call, not with the library.
            if (dependency.delayLoaded) {
                continue;
            }
            DependencyNode node;
            node.depth = depth + 1;
            node.name = std::move(dependency.dllName);
            m_budget.take(node.name.size() + sizeof(DependencyNode));
            const LoadName name = readLoadName(node.name);
            Resolution& resolved = resolve(name);
            if (textLimitReached(node.name)) {
                return;
            }
            node.found = resolved.found;
            if (resolved.found == Found::missing && notChecked(name)) {
                node.found = Found::notChecked;
                m_result.tree.push_back(std::move(node));
                continue;
            }
            tellSearch(resolved, node);
            if (resolved.found == Found::missing) {
                Fault& missing = fault(Kind::dependencyMissing, node.name, {});
                missing.lookedIn = lookedIn(name);
                keepElsewhere(missing, resolved.elsewhere);
                m_result.tree.push_back(std::move(node));
                continue;
            }
            if (resolved.found == Found::apiSet) {
                m_result.tree.push_back(std::move(node));
                continue;
            }
            node.file = utf8Of(resolved.file);
            m_budget.take(node.file.size());
            ImageFile* next = imageOf(resolved);
            node.hasEntryPoint = next != nullptr && next->hasEntryPoint;
            if (next == nullptr) {
                stop(node.name, "the limit of " + std::to_string(m_limits.maxFiles) + " files");
                m_result.tree.push_back(std::move(node));
                return;
            }
            if (textLimitReached(node.name)) {
                return;
            }
            if (!usable(*next, node, node.name)) {
                m_result.tree.push_back(std::move(node));
                continue;
            }
            // A function taken twice is said once: a table repeating one name adds no fault.
            std::unordered_set<std::string> lackedNames;
            std::unordered_set<std::uint32_t> lackedOrdinals;
            for (const ImportedFunction& function : dependency.functions) {
                if (function.byOrdinal ? lackedOrdinals.count(function.ordinal) != 0
                                       : lackedNames.count(function.name) != 0) {
                    continue;
                }
                std::string why = lacks(*next, function);
                if (why.empty()) {
                    continue;
                }
                if (function.byOrdinal) {
                    lackedOrdinals.insert(function.ordinal);
                } else {
                    lackedNames.insert(function.name);
                }
                // Kept twice: in the node and in its fault.
                m_budget.take(2 * why.size() + (function.byOrdinal ? 0 : function.name.size()));
                if (textLimitReached(node.name)) {
                    m_result.tree.push_back(std::move(node));
                    return;
                }
                fault(Kind::functionMissing, node.name, node.file).function = why;
                node.lacking.push_back(std::move(why));
            }
            std::vector<ImportedFunction>().swap(dependency.functions);
            node.repeated = next->visited;
            if (!next->visited) {
                noteManifest(*next, node);
            }
            const std::size_t index = m_result.tree.size();
            m_result.tree.push_back(std::move(node));
            if (next->visited) {
                continue;
            }
            next->visited = true;
            m_mapped.emplace(foldedAscii(utf8Of(resolved.file.filename())), resolved);
            if (depth + 1 >= m_limits.maxDepth) {
                limitFault(m_result.tree[index].name, "the limit of " + std::to_string(m_limits.maxDepth) + " levels",
                           index);
                continue;
            }
            m_stack.push_back(index);
            visit(*next, depth + 1);
            m_stack.pop_back();
        }
    }

    const SearchRules& m_rules;
    SystemView& m_system;
    const std::uint16_t m_machine;
    const WalkLimits& m_limits;
    TextBudget m_budget;
    FolderSearch m_search;
    // The folders the rules leave out, listed only when a DLL is missing.
    std::unique_ptr<FolderSearch> m_elsewhere;
    std::size_t m_manifestNotes = 0;
    LoadDiagnosis m_result;
    bool m_stopped = false;
    bool m_limitSaid = false;
    std::size_t m_opened = 0;
    // The tree's nodes from the library given to the DLL being walked.
    std::vector<std::size_t> m_stack;
    std::vector<std::unique_ptr<ImageFile>> m_files;
    std::unordered_map<FileIdentity, ImageFile*, IdentityHash> m_byIdentity;
    std::unordered_map<std::string, ImageFile*> m_byPath;
    std::unordered_map<std::string, Resolution> m_byName;
    // The modules this load maps, by base name: a bare name binds to one of them before any search.
    std::unordered_map<std::string, Resolution> m_mapped;
};

} // namespace

LoadDiagnosis walkDependencies(const std::filesystem::path& root, bool searched, const SearchRules& rules,
                               SystemView& system, std::uint16_t machine, const WalkLimits& limits,
                               WalkCounts* counts) {
    Walk walk(rules, system, machine, limits);
    LoadDiagnosis diagnosis = walk.run(root, searched);
    if (counts != nullptr) {
        *counts = walk.counts();
    }
    return diagnosis;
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

/*
 * Works out how the nodes of a diagnosed tree relate and which of them to show. selectTree goes
 * through the nodes once in tree order, importers before their imports, to find parents, first
 * meetings and what is already loaded. markChains then climbs from chosen nodes towards the
 * library, also by way of later meetings of a file on the path. Depending on the filter, the
 * marked nodes are the selection itself or keep loaded nodes in it that would be left out. Names
 * are compared by the folded key moduleKey builds.
 */
#include "TreeSelection.h"

#include <kxunicode/Utf.h>

#include <algorithm>
#include <unordered_map>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

// The simple upper case of the letters the system's table covers that names commonly use: its
// module names compare through that table, not ASCII alone.
char32_t upper(char32_t c) {
    // Here the capital lies 0x20 lower, as 0xC9 for 0xE9. The division sign 0xF7 and the final
    // sigma 0x3C2 have no capital there and stay as they are.
    if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F)) {
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    // These have their capitals 0x50 lower: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    // Latin Extended-A pairs capital and small, in three runs of which the middle starts odd.
    const bool oddFirst = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool evenFirst = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    // The small letter is the second of its pair: 0x101 becomes 0x100, and 0x13A becomes 0x139.
    if ((evenFirst && (c & 1U) == 1) || (oddFirst && (c & 1U) == 0)) {
        return c - 1;
    }
    return c;
}

// The name's letters folded, each byte that is not UTF-8 kept apart from every character.
std::u32string moduleKey(std::string_view name) {
    const std::size_t slash = name.find_last_of("\\/");
    std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    // Has to come before the trailing dots are dropped: "foo" becomes "foo.dll", while "foo." has
    // its dot already, gets no extension and ends as "foo".
    if (last.find('.') == std::string::npos) {
        last += ".dll";
    }
    while (!last.empty() && (last.back() == '.' || last.back() == ' ')) {
        last.pop_back();
    }
    std::u32string key;
    key.reserve(last.size());
    for (std::size_t i = 0; i < last.size();) {
        const std::size_t length = kx::unicode::utf8SequenceLength(last, i);
        if (length == 0) {
            // Code points end at 0x10FFFF, so a stray byte 0x80, kept as 0x110080, equals no
            // character.
            key += static_cast<char32_t>(0x110000 + static_cast<unsigned char>(last[i++]));
            continue;
        }
        key += upper(kx::unicode::utf8SequenceValue(last, i, length));
        i += length;
    }
    return key;
}

// Both are indexed by node and end in noNode, the latest meeting first. If node 3 is met again at
// 7 and 9, firstRepeat[3] is 9, nextRepeat[9] is 7 and nextRepeat[7] is noNode.
struct Links {
    // For each first meeting, its later meetings as a list through `next`.
    std::vector<std::size_t> firstRepeat;
    std::vector<std::size_t> nextRepeat;
};

// Marks each target, the chain from the library to it, and every later meeting of a DLL whose own
// DLLs lead to one (with the chain to that meeting).
void markChains(const TreeSelection& selection, const Links& links, const std::vector<std::size_t>& targets,
                std::vector<bool>& marked) {
    std::vector<std::size_t> queue;
    // Kept apart from `marked` because a parent that is itself a target is marked from the start,
    // yet its later meetings still have to be followed.
    std::vector<bool> expanded(marked.size(), false);
    for (const std::size_t target : targets) {
        // The range test passes over a target that is no node of the tree, such as noNode. A node
        // is queued only when it is first marked, so duplicates do no harm and the loop ends.
        if (target < marked.size() && !marked[target]) {
            marked[target] = true;
            queue.push_back(target);
        }
    }
    while (!queue.empty()) {
        const std::size_t node = queue.back();
        queue.pop_back();
        const std::size_t parent = selection.parent[node];
        if (parent == noNode) {
            continue;
        }
        if (!marked[parent]) {
            marked[parent] = true;
            queue.push_back(parent);
        }
        if (expanded[parent]) {
            continue;
        }
        expanded[parent] = true;
        for (std::size_t again = links.firstRepeat[parent]; again != noNode; again = links.nextRepeat[again]) {
            if (!marked[again]) {
                marked[again] = true;
                queue.push_back(again);
            }
        }
    }
}

} // namespace

bool namesModule(std::string_view importName, std::string_view asked) {
    return moduleKey(importName) == moduleKey(asked);
}

TreeSelection selectTree(const sl::LoadDiagnosis& diagnosis, const TreeFilter& filter) {
    const std::vector<sl::DependencyNode>& tree = diagnosis.tree;
    const std::size_t count = tree.size();
    TreeSelection selection;
    selection.parent.assign(count, noNode);
    selection.firstMet.assign(count, noNode);
    selection.alreadyLoaded.assign(count, false);
    Links links{std::vector<std::size_t>(count, noNode), std::vector<std::size_t>(count, noNode)};
    // The nodes from the library to the one before, by depth.
    std::vector<std::size_t> chain;
    // The keys are views into the tree's own strings, so the tree must not change while this is in
    // use.
    std::unordered_map<std::string_view, std::size_t> firstOfFile;
    for (std::size_t i = 0; i < count; ++i) {
        const sl::DependencyNode& node = tree[i];
        // For depths 0, 1, 2, 1 the chain is cut to one node at the fourth, whose parent is thus
        // node 0. Without the minimum, a depth beyond the chain would pad it with zeros, which
        // would read as node 0.
        chain.resize(std::min<std::size_t>(node.depth, chain.size()));
        selection.parent[i] = chain.empty() ? noNode : chain.back();
        chain.push_back(i);
        if (!node.file.empty()) {
            if (!node.repeated) {
                firstOfFile.emplace(node.file, i);
            } else if (const auto first = firstOfFile.find(node.file); first != firstOfFile.end()) {
                selection.firstMet[i] = first->second;
                links.nextRepeat[i] = links.firstRepeat[first->second];
                links.firstRepeat[first->second] = i;
            }
        }
        const std::size_t parent = selection.parent[i];
        const std::size_t first = selection.firstMet[i];
        // The parent and the first meeting both come earlier in the tree, so their values are
        // final and one pass is enough.
        selection.alreadyLoaded[i] = node.found == sl::DependencyNode::Found::loaded ||
                                     (parent != noNode && selection.alreadyLoaded[parent]) ||
                                     (first != noNode && selection.alreadyLoaded[first]);
    }
    std::vector<std::size_t> faultNodes;
    for (const sl::LoadDiagnosis::Fault& fault : diagnosis.faults) {
        faultNodes.push_back(fault.node);
    }
    std::vector<bool> toFault(count, false);
    markChains(selection, links, faultNodes, toFault);
    switch (filter.chains) {
    case TreeFilter::Chains::all:
        selection.shown.assign(count, true);
        for (std::size_t i = 0; i < count; ++i) {
            // A loaded node on a chain to a fault stays, so that the path from the library to the
            // fault has no gaps.
            selection.shown[i] = filter.alreadyLoadedToo || !selection.alreadyLoaded[i] || toFault[i];
        }
        break;
    case TreeFilter::Chains::toFaults:
        selection.shown = std::move(toFault);
        break;
    case TreeFilter::Chains::toName:
        for (std::size_t i = 0; i < count; ++i) {
            // Node 0 is the library itself, not an import, so its own name does not select it.
            if (i > 0 && namesModule(tree[i].name, filter.name)) {
                selection.named.push_back(i);
            }
        }
        // Sized before the call because markChains ignores targets beyond the end of the vector it
        // fills.
        selection.shown.assign(count, false);
        markChains(selection, links, selection.named, selection.shown);
        break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Counts files rather than nodes: a repeated meeting or a node without a file adds
        // nothing.
        if (!selection.shown[i] && selection.alreadyLoaded[i] && !tree[i].repeated && !tree[i].file.empty() &&
            filter.chains == TreeFilter::Chains::all) {
            ++selection.leftOut;
        }
    }
    return selection;
}

} // namespace probe

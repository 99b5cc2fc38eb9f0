#pragma once

// Which DLLs of a diagnosed tree --deps shows, and how its nodes refer to one another: the DLL that
// imports each, the first meeting of a DLL met again, the DLLs this process has already loaded (left
// out unless asked for), and for --missing and --who only the chains to what was asked for. Plain
// values computed from one diagnosis.

#include <storage/sharedlib/Inspect.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

struct TreeFilter {
    enum class Chains { all, toFaults, toName };
    Chains chains = Chains::all;
    // With Chains::all, the DLLs this process has already loaded too (--all).
    bool alreadyLoadedToo = false;
    // For Chains::toName, the module asked for.
    std::string name;
};

inline constexpr std::size_t noNode = static_cast<std::size_t>(-1);

struct TreeSelection {
    // For each node of the tree: the node that imports it (noNode for the library itself), and for
    // a DLL met again the node where it was met first and its own DLLs are listed (noNode when the
    // tree does not say which: another name of the same file).
    std::vector<std::size_t> parent;
    std::vector<std::size_t> firstMet;
    // Loaded by this process already, as the diagnosis asked the system (DependencyNode::Found::loaded),
    // or imported by such a DLL, which the system loaded with it, or the same file as one of those.
    std::vector<bool> alreadyLoaded;
    // Whether the text form shows the node: every node but those already loaded (unless asked for),
    // or only the chains to the faults or to the DLLs named; a chain to a fault always.
    std::vector<bool> shown;
    // For Chains::toName: the nodes that name the module asked for, in tree order.
    std::vector<std::size_t> named;
    // The files left out as already loaded.
    std::size_t leftOut = 0;
};

TreeSelection selectTree(const storage::sharedlib::LoadDiagnosis& diagnosis, const TreeFilter& filter);

// Whether an import's name names the module `asked`, as the system compares module names: the last
// part of each, ".dll" where it has no dot, trailing dots and blanks dropped, and letters compared
// without case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; others as they are).
bool namesModule(std::string_view importName, std::string_view asked);

} // namespace probe

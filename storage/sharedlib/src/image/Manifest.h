#pragma once

// What a DLL's manifest asks of the loader: the side-by-side assemblies it depends on, read from
// the manifest's text (UTF-8, or UTF-16 with its byte-order mark) without an XML parser: only the
// assemblyIdentity elements inside dependentAssembly elements, their name, version and architecture.
// Bounded by the text, which the reader has already bounded; hostile text gives fewer names, never
// more work than its length.

#include <string>
#include <string_view>
#include <vector>

namespace storage::sharedlib::image {

struct ManifestDependencies {
    // "Name 1.0.0.0 amd64", in the manifest's order.
    std::vector<std::string> assemblies;
    // Set when the text cannot be read as a manifest: no <assembly> element, or not UTF-8/UTF-16.
    std::string problem;
};

ManifestDependencies manifestDependencies(std::string_view manifest);

} // namespace storage::sharedlib::image

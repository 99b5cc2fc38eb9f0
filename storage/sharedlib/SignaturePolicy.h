#pragma once

// What signedOnlyLoader() asks of a DLL before it loads it: an Authenticode signature that verifies,
// optionally by a signer the caller names, on the DLL and, unless the caller says otherwise, on the
// dependencies it brings. A plain value; the loader keeps its own copy.

#include <string>
#include <vector>

namespace storage::sharedlib {

struct SignaturePolicy {
    enum class Dependencies {
        // Each DLL the load brings that is not the system's is verified the same way, and held open
        // across the load with the library.
        checked,
        // Only the library itself is verified.
        unchecked,
    };

    // The signer's certificate must have one of these SHA-1 thumbprints (40 hexadecimal digits, in
    // either case; blanks and colons between them are ignored), or one of these subjects (its simple
    // display name, the common name, compared exactly). Both empty: any signer whose signature
    // verifies. A subject is only worth pinning where the system also checks the certificate's
    // chain: anyone can make a certificate with any subject, and Wine checks no chain.
    std::vector<std::string> thumbprints;
    std::vector<std::string> subjects;
    Dependencies dependencies = Dependencies::checked;
};

} // namespace storage::sharedlib

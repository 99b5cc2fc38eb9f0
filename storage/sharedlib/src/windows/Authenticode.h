#pragma once

// Whether an open file's Authenticode signature verifies, and by whom it was made, against a
// signature policy: WinVerifyTrust over the handle, never the path, so the file judged is the one held.

#include <storage/sharedlib/SignaturePolicy.h>

#include <kernel32/Kernel32.h>

#include <cstdint>
#include <string>

namespace storage::sharedlib::windows {

struct TrustVerdict {
    // 0 when the signature verifies and its signer is one the policy names; else the trust code.
    std::uint32_t code = 0;
    // What was wrong, in words, and the code's name: "it has no Authenticode signature (...)".
    std::string problem;
};

// `path` is only for the system's records; the handle is what is read. The policy's thumbprints are
// in the form normalThumbprint gives.
TrustVerdict verifySignature(HANDLE file, const std::wstring& path, const SignaturePolicy& policy);

// 40 upper-case hexadecimal digits, blanks and colons dropped; empty when `text` is no thumbprint.
std::string normalThumbprint(const std::string& text);

} // namespace storage::sharedlib::windows

#include "Authenticode.h"

#include "SystemError.h"

#include <crypt32/Crypt32.h>
#include <kxunicode/Utf.h>
#include <wintrust/WinTrust.h>

#include <algorithm>
#include <cstdio>

namespace storage::sharedlib::windows {

namespace {

// Wine and Windows both ask this much: no dialog, no revocation list, no download of a missing
// certificate, so a load never waits on the network.
constexpr DWORD providerFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

// No interactive user to ask: the system's constant, a pointer made of -1.
HWND noWindow() noexcept { return static_cast<HWND>(INVALID_HANDLE_VALUE); } // NOLINT(performance-no-int-to-ptr)

std::string hexCode(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

struct KnownRefusal {
    HRESULT code;
    const char* name;
    const char* problem;
};

const KnownRefusal knownRefusals[] = {
    {TRUST_E_NOSIGNATURE, "TRUST_E_NOSIGNATURE", "it has no Authenticode signature"},
    {TRUST_E_BAD_DIGEST, "TRUST_E_BAD_DIGEST",
     "its contents do not match its signature: it was changed after it was signed"},
    {CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT",
     "its signature chains to a root certificate this system does not trust"},
    {CERT_E_EXPIRED, "CERT_E_EXPIRED", "its signer's certificate has expired"},
    {CERT_E_REVOKED, "CERT_E_REVOKED", "its signer's certificate has been revoked"},
    {TRUST_E_EXPLICIT_DISTRUST, "TRUST_E_EXPLICIT_DISTRUST", "its signer is marked as not to be trusted"},
};

TrustVerdict refusal(LONG status) {
    const auto code = static_cast<std::uint32_t>(status);
    for (const KnownRefusal& known : knownRefusals) {
        if (static_cast<std::uint32_t>(known.code) == code) {
            return {code, std::string(known.problem) + " (" + known.name + ", " + hexCode(code) + ")"};
        }
    }
    if (code == ERROR_NOT_SUPPORTED) {
        return {code, "its signature cannot be checked: this system has no Authenticode (WinVerifyTrust: " +
                          systemMessage(code) + ")"};
    }
    return {code, "WinVerifyTrust refused it (" + hexCode(code) + ": " + systemMessage(code) + ")"};
}

// Who signed a file whose signature verified: its certificate's thumbprint and simple name.
struct Signer {
    std::string thumbprint;
    std::string subject;
};

bool signerOf(HANDLE state, Signer& signer) {
    CRYPT_PROVIDER_DATA* const provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* const signature =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, 0, 0) : nullptr;
    CRYPT_PROVIDER_CERT* const certificate =
        signature != nullptr ? WTHelperGetProvCertFromChain(signature, 0) : nullptr;
    if (certificate == nullptr || certificate->pCert == nullptr) {
        return false;
    }
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (CertGetCertificateContextProperty(certificate->pCert, CERT_SHA1_HASH_PROP_ID, hash, &size) == 0 ||
        size != sizeof hash) {
        return false;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (const BYTE byte : hash) {
        signer.thumbprint += digits[byte >> 4U];
        signer.thumbprint += digits[byte & 0x0FU];
    }
    wchar_t name[512];
    const DWORD length = CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                                            sizeof name / sizeof *name);
    if (length > 1) {
        kx::unicode::toUtf8(std::wstring_view(name, length - 1), signer.subject, kx::unicode::OnInvalid::replace);
    }
    return true;
}

TrustVerdict judgeSigner(HANDLE state, const SignaturePolicy& policy) {
    if (policy.thumbprints.empty() && policy.subjects.empty()) {
        return {};
    }
    Signer signer;
    if (!signerOf(state, signer)) {
        const auto code = static_cast<std::uint32_t>(TRUST_E_SUBJECT_NOT_TRUSTED);
        return {code, "its signer's certificate cannot be read, so it cannot be the one asked for "
                      "(TRUST_E_SUBJECT_NOT_TRUSTED, " +
                          hexCode(code) + ")"};
    }
    const auto named = [](const std::vector<std::string>& names, const std::string& value) {
        return std::find(names.begin(), names.end(), value) != names.end();
    };
    if (named(policy.thumbprints, signer.thumbprint) || named(policy.subjects, signer.subject)) {
        return {};
    }
    const auto code = static_cast<std::uint32_t>(TRUST_E_SUBJECT_NOT_TRUSTED);
    return {code, "it is signed by \"" + signer.subject + "\" (thumbprint " + signer.thumbprint +
                      "), not by a signer the policy names (TRUST_E_SUBJECT_NOT_TRUSTED, " + hexCode(code) + ")"};
}

// The verified state is closed on every path out, an exception's included.
class TrustState {
public:
    explicit TrustState(WINTRUST_DATA& data, GUID& action) : m_data(data), m_action(action) {}
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;
    ~TrustState() {
        m_data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(noWindow(), &m_action, &m_data);
    }

private:
    WINTRUST_DATA& m_data;
    GUID& m_action;
};

} // namespace

TrustVerdict verifySignature(HANDLE file, const std::wstring& path, const SignaturePolicy& policy) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    info.hFile = file;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = providerFlags;
    const LONG status = WinVerifyTrust(noWindow(), &action, &data);
    const TrustState closed(data, action);
    return status == 0 ? judgeSigner(data.hWVTStateData, policy) : refusal(status);
}

std::string normalThumbprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':') {
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return {};
        }
        digits += c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return digits.size() == 40 ? digits : std::string();
}

} // namespace storage::sharedlib::windows

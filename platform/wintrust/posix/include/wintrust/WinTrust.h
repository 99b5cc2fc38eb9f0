#pragma once

// POSIX stand-in for the slice of wintrust the signed-only loader calls. Same names, types and values
// as on Windows, but there is no Authenticode here: WinVerifyTrust verifies nothing and fails every
// WTD_STATEACTION_VERIFY with ERROR_NOT_SUPPORTED (also the thread's last error), leaving no state,
// and a WTD_STATEACTION_CLOSE succeeds. So no file is ever found signed, and the helpers that read a
// verified file's signer find none.

#include <crypt32/Crypt32.h>
#include <kernel32/Kernel32.h>
#include <wintrust/Export.h>

#include <cstdint>

using HRESULT = LONG;
struct WindowTag;
using HWND = WindowTag*;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

#define WINTRUST_ACTION_GENERIC_VERIFY_V2                                                                              \
    {                                                                                                                  \
        0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee }                                   \
    }

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

// Only the file choice: the others' members are left out.
struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;
constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x00000010;
constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x00001000;

constexpr HRESULT TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<HRESULT>(0x800B0004);
constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100);
constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109);
constexpr HRESULT CERT_E_REVOKED = static_cast<HRESULT>(0x800B010C);
constexpr HRESULT TRUST_E_EXPLICIT_DISTRUST = static_cast<HRESULT>(0x800B0111);
constexpr HRESULT TRUST_E_BAD_DIGEST = static_cast<HRESULT>(0x80096010);

// What a verified state holds; read only through the helpers below.
struct CRYPT_PROVIDER_DATA;
struct CRYPT_PROVIDER_SGNR;
struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
};

extern "C" {
WINTRUST_API LONG WINAPI WinVerifyTrust(HWND window, GUID* action, LPVOID data);
// Null: the stand-in keeps no state.
WINTRUST_API CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE state);
WINTRUST_API CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer,
                                                                        BOOL counterSigner, DWORD counterSignerIndex);
WINTRUST_API CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certificate);
}

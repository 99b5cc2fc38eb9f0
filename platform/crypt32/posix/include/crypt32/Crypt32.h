#pragma once

// POSIX stand-in for the slice of crypt32 the signed-only loader reads a signer's certificate with.
// Same names, types and values as on Windows. There is no Authenticode off Windows, so no
// certificate ever reaches these: each fails as Windows does for a certificate it cannot read.

#include <crypt32/Export.h>
#include <kernel32/Kernel32.h>

using BYTE = unsigned char;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    void* pCertInfo;
    void* hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

extern "C" {
// FALSE with ERROR_NOT_SUPPORTED; `*size` is left alone.
CRYPT32_API BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD property, void* data,
                                                          DWORD* size);
// The empty name, as Windows gives for a name the certificate lacks: 1, with a NUL written if there is room.
CRYPT32_API DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typeParameter,
                                            LPWSTR name, DWORD size);
}

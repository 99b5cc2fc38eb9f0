#include <crypt32/Crypt32.h>

extern "C" {

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT /*certificate*/, DWORD /*property*/, void* /*data*/,
                                              DWORD* /*size*/) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT /*certificate*/, DWORD /*type*/, DWORD /*flags*/,
                                void* /*typeParameter*/, LPWSTR name, DWORD size) {
    if (name != nullptr && size > 0) {
        name[0] = L'\0';
    }
    return 1;
}

} // extern "C"

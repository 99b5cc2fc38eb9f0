#include <wintrust/WinTrust.h>

extern "C" {

LONG WINAPI WinVerifyTrust(HWND /*window*/, GUID* action, LPVOID data) {
    auto* trust = static_cast<WINTRUST_DATA*>(data);
    if (action == nullptr || trust == nullptr || trust->cbStruct < sizeof(WINTRUST_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
        trust->hWVTStateData = nullptr;
        return 0;
    }
    // No Authenticode off Windows: nothing can be found signed.
    trust->hWVTStateData = nullptr;
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<LONG>(ERROR_NOT_SUPPORTED);
}

CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE /*state*/) { return nullptr; }

CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* /*data*/, DWORD /*signer*/,
                                                           BOOL /*counterSigner*/, DWORD /*counterSignerIndex*/) {
    return nullptr;
}

CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* /*signer*/, DWORD /*certificate*/) {
    return nullptr;
}

} // extern "C"

#include "SignedOnlyLoaderImpl.h"
#include "Authenticode.h"
#include "DiagnoseUnder.h"
#include "HeldFile.h"
#include <LibraryPathForm.h>

#include <storage/sharedlib/Channels.h>
#include <storage/sharedlib/Inspect.h>

#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace storage::sharedlib::windows {

namespace {

using detail::DiagnosticLogger;
using detail::RecordWriter;

constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/SignedOnlyLoaderImpl";

// Fixed like the other loaders' texts: log readers match them.
constexpr TraceSite loadSite{"void *__cdecl storage::sharedlib::windows::SignedOnlyLoaderImpl::load(const class "
                             "fl::filesystem::basic_path<wchar_t,char16_t,struct "
                             "fl::filesystem::detail::path_traits<wchar_t,char16_t> > &,class "
                             "storage::sharedlib::ErrorCode &) const",
                             sourceFile, 40};
constexpr TraceSite findSite{"void *__cdecl storage::sharedlib::windows::SignedOnlyLoaderImpl::find(void *,const class "
                             "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > "
                             "&,class storage::sharedlib::ErrorCode &) const",
                             sourceFile, 45};
constexpr TraceSite unloadSite{"void __cdecl storage::sharedlib::windows::SignedOnlyLoaderImpl::unload(void *,class "
                               "storage::sharedlib::ErrorCode &) const",
                               sourceFile, 50};

// ERROR_INVALID_IMAGE_HASH, which MinGW's headers lack: what Windows itself says of an image whose
// signature does not hold.
constexpr std::uint32_t invalidImageHash = 577;

const char* const absolutePathsOnly =
    "The specified path is invalid: the signed-only loader takes only absolute paths, so that the file it "
    "checks is the file the system loads, found by no search.";

std::string utf8(std::wstring_view text) {
    std::string out;
    kx::unicode::toUtf8(text, out, kx::unicode::OnInvalid::replace);
    return out;
}

std::wstring wide(const std::string& text) {
    std::wstring out;
    kx::unicode::fromUtf8(text, out, kx::unicode::OnInvalid::replace);
    return out;
}

// Writes `error` as the system would for `code`, with a text naming the file and what was wrong.
void refuse(std::uint32_t code, const std::string& message, ErrorCode& error) {
    SetLastError(code);
    error.assign(static_cast<int>(code), std::string(message));
}

// One file the load brings, held open from its check until the load is done.
struct CheckedFile {
    HeldFile file;
    // The name the module goes by once loaded, for finding it; empty for the library itself.
    std::string dllName;
    // How the refusal names it.
    std::string description;
};

bool holdVerified(const std::wstring& path, std::string description, std::string dllName, const SignaturePolicy& policy,
                  std::vector<CheckedFile>& held, ErrorCode& error) {
    HeldFile file(path);
    if (!file.held()) {
        captureLastError(error);
        error.assign(error.value(), description + ": cannot be opened to check its signature: " + error.message());
        return false;
    }
    const TrustVerdict verdict = verifySignature(file.handle(), path, policy);
    if (verdict.code != 0) {
        refuse(verdict.code, description + ": " + verdict.problem, error);
        return false;
    }
    held.push_back(CheckedFile{std::move(file), std::move(dllName), std::move(description)});
    return true;
}

// Modules in the system's folder are the system's, as those already loaded and API sets are: a
// catalog signs most of them, not their own files, and only an administrator can write there.
bool isSystemFile(const std::wstring& file, const std::wstring& systemFolder) {
    if (systemFolder.empty() || file.size() <= systemFolder.size() ||
        (file[systemFolder.size()] != L'\\' && file[systemFolder.size()] != L'/')) {
        return false;
    }
    for (std::size_t i = 0; i < systemFolder.size(); ++i) {
        const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
        if (fold(file[i]) != fold(systemFolder[i])) {
            return false;
        }
    }
    return true;
}

std::wstring systemFolder() {
    wchar_t folder[1024];
    const UINT length = GetSystemDirectoryW(folder, sizeof folder / sizeof *folder);
    return length > 0 && length < sizeof folder / sizeof *folder ? std::wstring(folder, length) : std::wstring();
}

// The tree walked under the flags the load below uses, against this system's own folder.
bool holdDependencies(const std::wstring& accessForm, const std::string& library, const SignaturePolicy& policy,
                      std::vector<CheckedFile>& held, ErrorCode& error) {
    const LoadDiagnosis diagnosis = diagnoseUnder(accessForm, false, restrictedSearchFlags(accessForm),
                                                  "the restricted rules", thisSystemsFolder(), error);
    if (error) {
        return false;
    }
    const std::wstring system = systemFolder();
    for (const DependencyNode& node : diagnosis.tree) {
        // A file that is missing or will not load is the system's to report, with its own code.
        if (node.depth == 0 || node.repeated || node.found != DependencyNode::Found::file || !node.problem.empty()) {
            continue;
        }
        const std::wstring file = wide(node.file);
        if (isSystemFile(file, system)) {
            continue;
        }
        if (!holdVerified(file, node.file + " (" + node.name + ", a dependency of " + library + ")", node.name, policy,
                          held, error)) {
            return false;
        }
    }
    return true;
}

// Each module the load mapped must be the file that was checked: a share mode binds only those who
// honour it, and a module already loaded by the same name is handed back without a look at the file.
bool mappedAsChecked(HMODULE library, const std::vector<CheckedFile>& held, ErrorCode& error) {
    for (const CheckedFile& checked : held) {
        HMODULE module = library;
        if (!checked.dllName.empty() && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                           wide(checked.dllName).c_str(), &module) == 0) {
            module = nullptr;
        }
        if (module == nullptr || !checked.file.isMappedAs(module)) {
            refuse(invalidImageHash,
                   checked.description +
                       ": the module the system mapped is not the file whose signature was checked (it was "
                       "replaced, or another file of that name was loaded already), so it was unloaded again",
                   error);
            return false;
        }
    }
    return true;
}

void* loadSigned(const std::u16string& text, const SignaturePolicy& policy, ErrorCode& error) {
    if (detail::containsNul(text.data(), text.size())) {
        failWith(ERROR_INVALID_NAME, error);
        return nullptr;
    }
    const std::wstring accessForm =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
    if (detail::libraryPathForm(accessForm) != detail::LibraryPathForm::Absolute) {
        failWith(ERROR_BAD_PATHNAME, absolutePathsOnly, error);
        return nullptr;
    }
    const std::string library = utf8(accessForm);
    std::vector<CheckedFile> held;
    if (!holdVerified(accessForm, library, {}, policy, held, error)) {
        return nullptr;
    }
    if (policy.dependencies == SignaturePolicy::Dependencies::checked &&
        !holdDependencies(accessForm, library, policy, held, error)) {
        return nullptr;
    }
    // The restricted loader's call: its search, its flags, the thread's dialogs off.
    const HMODULE module = restrictedSearchProfile.system.call(accessForm.c_str());
    if (module == nullptr) {
        captureLastError(error, text);
        return nullptr;
    }
    if (!mappedAsChecked(module, held, error)) {
        FreeLibrary(module);
        return nullptr;
    }
    return module;
}

template <class Trace>
BOOST_FORCEINLINE void* load(DiagnosticLogger& logger, const Path& libraryPath, ErrorCode& error,
                             const SignaturePolicy& policy) {
    const Trace trace(logger, loadSite);
    const std::u16string& text = libraryPath.text();
    trace.input([&text](RecordWriter& record) { record(" libraryPath=", text); });
    void* const handle = loadSigned(text, policy, error);
    frame::writeLoadOutput(logger, error, handle);
    return handle;
}

SignaturePolicy checkedPolicy(SignaturePolicy policy) {
    for (std::string& thumbprint : policy.thumbprints) {
        std::string normal = normalThumbprint(thumbprint);
        if (normal.empty()) {
            throw std::invalid_argument("storage::sharedlib::signedOnlyLoader: \"" + thumbprint +
                                        "\" is not a SHA-1 certificate thumbprint (40 hexadecimal digits)");
        }
        thumbprint = std::move(normal);
    }
    return policy;
}

} // namespace

SignedOnlyLoaderImpl::SignedOnlyLoaderImpl(SignaturePolicy policy)
    : m_logger(std::string(signedOnlyChannel)), m_policy(checkedPolicy(std::move(policy))) {
    detail::enrolOwnLoaderClass(*this, &extensionOf);
}

SignedOnlyLoaderImpl::~SignedOnlyLoaderImpl() = default;

void* SignedOnlyLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&windows::load<frame::OpenTrace<false>>>(m_logger, libraryPath, error, m_policy);
    }
    return windows::load<frame::NoTrace>(m_logger, libraryPath, error, m_policy);
}

void* SignedOnlyLoaderImpl::find(void* library, const std::string& name, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::find<frame::OpenTrace<false>>>(m_logger, findSite, library, name, error);
    }
    return frame::find<frame::NoTrace>(m_logger, findSite, library, name, error);
}

void SignedOnlyLoaderImpl::unload(void* library, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        frame::traced<&frame::unload<frame::OpenTrace<true>>>(m_logger, unloadSite, library, error);
        return;
    }
    frame::unload<frame::NoTrace>(m_logger, unloadSite, library, error);
}

void* SignedOnlyLoaderImpl::findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::findOrdinal<frame::OpenTrace<false>>>(m_logger, findSite, library, ordinal, error);
    }
    return frame::findOrdinal<frame::NoTrace>(m_logger, findSite, library, ordinal, error);
}

Path SignedOnlyLoaderImpl::moduleFile(void* library, ErrorCode& error) const {
    return windows::moduleFile(library, error);
}

} // namespace storage::sharedlib::windows

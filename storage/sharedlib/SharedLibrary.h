#pragma once

// A library loaded by path, kept loaded while this object holds it. Move-only; the last
// owner to let go (close, being assigned over, destruction) unloads it unless detach()
// was called. close, detach and the look-ups on one object are serialised by its mutex;
// moving, assigning, destroying and the boolean test are not, so an object must not be
// moved or destroyed while another thread uses it. A raw address from findSymbol stays valid
// while the library is loaded; a Symbol from importSymbol keeps the library loaded while it lives,
// and so does an object the library made, held through adopt.
//
// Error forms: the overloads taking ErrorCode& write it on a native failure and leave it
// untouched on success; the others throw SharedLibraryException (see its header).
// After a failed error-record load the object still tests true: decide by `error`.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Ordinal.h>
#include <storage/sharedlib/Path.h>
#include <storage/sharedlib/Symbol.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace storage::sharedlib {

class KXSTORAGESHAREDLIB_API SharedLibrary {
public:
    using BoolType = void (SharedLibrary::*)() const;

    // Throws std::invalid_argument for an empty loader.
    static SharedLibrary load(const Path& path, ErrorCode& error,
                              std::shared_ptr<DynamicLoader> loader = defaultLoader());
    static SharedLibrary load(const Path& path, std::shared_ptr<DynamicLoader> loader = defaultLoader());

    SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    ~SharedLibrary();

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Lets go of the library. Throws std::system_error if the mutex cannot be locked. The
    // last unload runs after the object is empty and unlocked, so a library destructor that
    // calls back into this object finds it empty instead of waiting for it.
    void close();
    // Keeps the library loaded for the rest of the process; the object still holds it.
    void detach();

    // On an empty object the error form writes a non-zero `error` and the throwing form throws.
    void* findSymbol(const std::string& name, ErrorCode& error) const;
    void* findSymbol(const std::string& name) const;

    // findFunction<int(int)>("name"): the look-up, cast to a pointer to that function type.
    template <class Signature>
    Signature* findFunction(const std::string& name, ErrorCode& error) const {
        static_assert(std::is_function_v<Signature>, "findFunction takes a function type, such as int(int)");
        return reinterpret_cast<Signature*>(findSymbol(name, error));
    }
    template <class Signature>
    Signature* findFunction(const std::string& name) const {
        static_assert(std::is_function_v<Signature>, "findFunction takes a function type, such as int(int)");
        return reinterpret_cast<Signature*>(findSymbol(name));
    }

    // importSymbol<int(int)>("name"), importSymbol<const Table>("name"): the look-up, holding a share
    // of the library. It fails as findSymbol does; a failed error-record form returns an empty Symbol.
    // Not named `import`: that word opens a module import in C++20 at the start of a line.
    template <class T>
    Symbol<T> importSymbol(const std::string& name, ErrorCode& error) const {
        return Symbol<T>(shareSymbol(name, error));
    }
    template <class T>
    Symbol<T> importSymbol(const std::string& name) const {
        return Symbol<T>(shareSymbol(name));
    }

    // The same by ordinal, findSymbol(Ordinal(3)): what GetProcAddress finds for MAKEINTRESOURCEA(3).
    // A failure's text is led by "#3", which the exception carries as the symbol name; 127 for an
    // ordinal outside 1 to 65535, before the system is asked. Only the library's own loaders look up
    // by ordinal: through a loader of your own it fails with 50 (ERROR_NOT_SUPPORTED). Off Windows
    // libraries have no ordinals, and every such look-up fails with 127, saying so.
    void* findSymbol(Ordinal ordinal, ErrorCode& error) const;
    void* findSymbol(Ordinal ordinal) const;
    template <class Signature>
    Signature* findFunction(Ordinal ordinal, ErrorCode& error) const {
        static_assert(std::is_function_v<Signature>, "findFunction takes a function type, such as int(int)");
        return reinterpret_cast<Signature*>(findSymbol(ordinal, error));
    }
    template <class Signature>
    Signature* findFunction(Ordinal ordinal) const {
        static_assert(std::is_function_v<Signature>, "findFunction takes a function type, such as int(int)");
        return reinterpret_cast<Signature*>(findSymbol(ordinal));
    }
    template <class T>
    Symbol<T> importSymbol(Ordinal ordinal, ErrorCode& error) const {
        return Symbol<T>(shareSymbol(ordinal, error));
    }
    template <class T>
    Symbol<T> importSymbol(Ordinal ordinal) const {
        return Symbol<T>(shareSymbol(ordinal));
    }

    // adopt(create(), destroy): shared ownership of an object the library made, released through the
    // deleter the library provides, a function it exports or, for a class whose virtual destructor it
    // defines, plain delete (the default). The library stays loaded until both the last owner of the
    // object and the last owner of the library have let go, whichever goes last, on any thread: the
    // deleter runs while the library is mapped, and only then is its share given up. The deleter must
    // not throw. adopt owns the object from the call on: when it fails, the deleter has run. On an
    // empty SharedLibrary the error form writes 6 and returns an empty pointer, the throwing form
    // throws; std::bad_alloc passes through. A null object gives an empty pointer and holds nothing.
    template <class T, class Deleter, std::enable_if_t<std::is_invocable_v<Deleter&, T*>, int> = 0>
    std::shared_ptr<T> adopt(T* object, Deleter deleter, ErrorCode& error) const {
        return detail::keepLoaded(object, std::move(deleter), libraryShare(error));
    }
    template <class T, class Deleter, std::enable_if_t<std::is_invocable_v<Deleter&, T*>, int> = 0>
    std::shared_ptr<T> adopt(T* object, Deleter deleter) const {
        ErrorCode error;
        std::shared_ptr<T> kept = adopt(object, std::move(deleter), error);
        if (error) {
            detail::raiseAdoptFailure(error);
        }
        return kept;
    }
    template <class T>
    std::shared_ptr<T> adopt(T* object, ErrorCode& error) const {
        return adopt(object, detail::LibraryDelete<T>(), error);
    }
    template <class T>
    std::shared_ptr<T> adopt(T* object) const {
        return adopt(object, detail::LibraryDelete<T>());
    }

    // The file the system mapped for this library: where a bare name or a search led. The loader
    // answers it, and only the library's own loaders can: through a loader of your own it fails with
    // 50 (ERROR_NOT_SUPPORTED). Fails with 6 on an empty object or after a failed load.
    Path location(ErrorCode& error) const;
    Path location() const;

    // True while the object holds a library handle, whether or not its load succeeded.
    operator BoolType() const;

private:
    SharedLibrary(const Path& path, ErrorCode& error, std::shared_ptr<DynamicLoader> loader);

    void ThisTypeDoesNotSupportComparisons() const;

    // The symbol's address, sharing ownership of the handle; empty when the look-up failed.
    std::shared_ptr<void> shareSymbol(const std::string& name, ErrorCode& error) const;
    std::shared_ptr<void> shareSymbol(const std::string& name) const;
    std::shared_ptr<void> shareSymbol(Ordinal ordinal, ErrorCode& error) const;
    std::shared_ptr<void> shareSymbol(Ordinal ordinal) const;
    // A share of the library for an adopted object; empty, with `error` written, on an empty object.
    std::shared_ptr<void> libraryShare(ErrorCode& error) const;

    std::shared_ptr<detail::Handle> m_handle;
    mutable std::mutex m_mutex;
};

} // namespace storage::sharedlib

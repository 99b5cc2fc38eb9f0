#pragma once

// Stand-in for the product's exception library. Every exception it makes is a
// boost::exception (error infos, boost::current_exception, diagnostic_information)
// and a clone_base, so a copy keeps its full type when it is rethrown elsewhere.
// Throw by value, catch by reference.

#include <foundation/core/except/Export.h>

#include <boost/exception/exception.hpp>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

// Class templates instantiated in several modules need one typeinfo across all of
// them, or a catch in one module misses what another threw.
#if defined(__GNUC__) && !defined(_WIN32)
#define KXFL_TEMPLATE_VISIBLE __attribute__((visibility("default")))
#else
#define KXFL_TEMPLATE_VISIBLE
#endif

namespace foundation::core::except {

class KXFL_API IException : public boost::exception_detail::clone_base, public boost::exception {
public:
    IException() = default;
    // Deep-copies the error infos: Boost counts their owners without atomics, so a
    // copy that travels to another thread must share nothing with its source, and
    // copying never writes to the source, which other threads may be copying too.
    IException(const IException& other);
    IException& operator=(const IException& other);
    ~IException() noexcept override;

    // The message as UTF-8; built on first use and kept with the object.
    virtual const char* what() const noexcept;

protected:
    virtual std::u16string convert_str(const std::string& text) const;
    virtual std::string convert_str(const std::u16string& text) const;
    virtual std::u16string message() const = 0;

private:
    mutable std::atomic<const std::string*> m_what{nullptr};
};

// Marks failures inside the product, as opposed to ones a user caused.
class KXFL_API IInternalException : public IException {
public:
    IInternalException() = default;
    IInternalException(const IInternalException&) = default;
    IInternalException& operator=(const IInternalException&) = default;
    ~IInternalException() noexcept override;
};

// Joins one of the interfaces above with a standard exception type. Abstract: the
// concrete class says how it is cloned and rethrown.
template <class Interface, class Base, class Extra = void>
class KXFL_TEMPLATE_VISIBLE Exception : public Interface, public Base {
public:
    explicit Exception(const Base& base) : Interface(), Base(base) {}
    Exception(const Exception&) = default;
    ~Exception() noexcept override = default;

    const char* what() const noexcept override { return IException::what(); }

protected:
    std::u16string message() const override {
        // Qualified, so it reads the standard exception's own text rather than coming back here.
        const char* text = this->Base::what();
        return this->convert_str(std::string(text != nullptr && *text != '\0' ? text : "Unknown exception"));
    }
};

namespace detail {

template <class Base>
class KXFL_TEMPLATE_VISIBLE AnonymousInternalException : public Exception<IInternalException, Base, void> {
public:
    explicit AnonymousInternalException(const Base& base) : Exception<IInternalException, Base, void>(base) {}
    AnonymousInternalException(const AnonymousInternalException&) = default;
    ~AnonymousInternalException() noexcept override = default;

    const boost::exception_detail::clone_base* clone() const override { return new AnonymousInternalException(*this); }
    [[noreturn]] void rethrow() const override { throw *this; }
};

} // namespace detail

// Writes UTF-16 text as UTF-8; a lone surrogate comes out as U+FFFD.
KXFL_API std::ostream& operator<<(std::ostream& out, const std::u16string& text);

} // namespace foundation::core::except

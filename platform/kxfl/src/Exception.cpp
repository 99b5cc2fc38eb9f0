#include <foundation/core/except/Exception.h>

#include <fl/filesystem/Path.h>

namespace foundation::core::except {

// Boost's own copy would share the source's error infos and count the new owner on them:
// a write to the source, racing with every other thread copying it. The base starts
// empty instead and gets infos of its own; the source is only read.
// NOLINTNEXTLINE(bugprone-copy-constructor-init): the base is copied below, without sharing
IException::IException(const IException& other) : boost::exception_detail::clone_base(other), boost::exception() {
    boost::exception_detail::copy_boost_exception(this, &other);
}

IException& IException::operator=(const IException& other) {
    if (this != &other) {
        // Clones before it replaces anything, so a failed allocation leaves this object as it was.
        boost::exception_detail::copy_boost_exception(this, &other);
        delete m_what.exchange(nullptr);
    }
    return *this;
}

IException::~IException() noexcept { delete m_what.load(); }

const char* IException::what() const noexcept {
    if (const std::string* cached = m_what.load(std::memory_order_acquire)) {
        return cached->c_str();
    }
    try {
        auto text = std::make_unique<std::string>(convert_str(message()));
        const std::string* expected = nullptr;
        // Two threads may race to build it; the loser's copy is dropped and both see the winner's.
        if (m_what.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel)) {
            return text.release()->c_str();
        }
        return expected->c_str();
    } catch (...) {
        return "Unknown exception";
    }
}

std::u16string IException::convert_str(const std::string& text) const {
    return fl::filesystem::detail::utf8ToUtf16(text, fl::filesystem::detail::InvalidUtf8::replace);
}

std::string IException::convert_str(const std::u16string& text) const {
    return fl::filesystem::detail::utf16ToUtf8(text);
}

IInternalException::~IInternalException() noexcept = default;

std::ostream& operator<<(std::ostream& out, const std::u16string& text) {
    return out << fl::filesystem::detail::utf16ToUtf8(text);
}

} // namespace foundation::core::except

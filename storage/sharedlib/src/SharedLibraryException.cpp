#include <storage/sharedlib/SharedLibraryException.h>

namespace storage::sharedlib {

SharedLibraryException::SharedLibraryException(const ErrorCode& code)
    : std::runtime_error(code.toString()), m_errorCode(code) {}

SharedLibraryException::SharedLibraryException(const SharedLibraryException& other) = default;

SharedLibraryException& SharedLibraryException::operator=(const SharedLibraryException& other) {
    if (this != &other) {
        std::runtime_error::operator=(other);
    }
    m_errorCode = other.m_errorCode;
    return *this;
}

SharedLibraryException::~SharedLibraryException() = default;

ErrorCode SharedLibraryException::getErrorCode() const { return m_errorCode; }

} // namespace storage::sharedlib

#include <storage/sharedlib/ErrorCode.h>

#include <sstream>

namespace storage::sharedlib {

ErrorCode::ErrorCode(int value, const std::string& message) : m_value(value), m_message(message) {}

ErrorCode::ErrorCode(const ErrorCode& other) = default;

ErrorCode& ErrorCode::operator=(const ErrorCode& other) {
    if (this == &other) {
        return *this;
    }
    // Copied first, so a failed allocation leaves the record as it was rather than half replaced.
    std::string message = other.m_message;
    m_value = other.m_value;
    m_message.swap(message);
    return *this;
}

std::string ErrorCode::message() const { return m_message; }

std::string ErrorCode::toString() const {
    std::ostringstream text;
    text << m_value << ": " << message();
    return text.str();
}

void ErrorCode::ThisTypeDoesNotSupportComparisons() const {}

} // namespace storage::sharedlib

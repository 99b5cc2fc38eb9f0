#pragma once

// The record through which operations report a native failure without throwing: a value
// (0 means no error) and its message. Operations write it only when they fail, so pass
// a default-constructed one and test it afterwards. A plain value: one thread at a time.

#include <storage/sharedlib/Export.h>

#include <string>
#include <utility>

namespace storage::sharedlib {

class KXSTORAGESHAREDLIB_API ErrorCode {
public:
    using BoolType = void (ErrorCode::*)() const;

    ErrorCode() : m_value(0) {}
    ErrorCode(int value, const std::string& message);
    ErrorCode(const ErrorCode& other);
    ErrorCode& operator=(const ErrorCode& other);
    ~ErrorCode() = default;

    // Replaces value and message together, taking the text over rather than copying it.
    void assign(int value, std::string&& message) noexcept {
        m_value = value;
        m_message = std::move(message);
    }

    int value() const { return m_value; }
    std::string message() const;
    // "<value>: <message>", the separator even when the message is empty.
    std::string toString() const;

    // True when a failure was reported (the value is non-zero); the message plays no part.
    operator BoolType() const { return m_value != 0 ? &ErrorCode::ThisTypeDoesNotSupportComparisons : nullptr; }

private:
    void ThisTypeDoesNotSupportComparisons() const;

    int m_value;
    std::string m_message;
};

} // namespace storage::sharedlib

#pragma once

// The record through which operations report a native failure without throwing: a value
// (0 means no error) and its message. Operations write it only when they fail, so pass
// a default-constructed one and test it afterwards. A plain value: one thread at a time.

#include <storage/sharedlib/Export.h>

#include <string>

namespace storage::sharedlib {

class KXSTORAGESHAREDLIB_API ErrorCode {
public:
    using BoolType = void (ErrorCode::*)() const;

    ErrorCode();
    ErrorCode(int value, const std::string& message);
    ErrorCode(const ErrorCode& other);
    ErrorCode& operator=(const ErrorCode& other);
    ~ErrorCode();

    int value() const;
    std::string message() const;
    // "<value>: <message>", the separator even when the message is empty.
    std::string toString() const;

    // True when a failure was reported (the value is non-zero); the message plays no part.
    operator BoolType() const;

private:
    void ThisTypeDoesNotSupportComparisons() const;

    int m_value;
    std::string m_message;
};

} // namespace storage::sharedlib

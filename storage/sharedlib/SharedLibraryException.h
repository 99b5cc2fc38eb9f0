#pragma once

// What the throwing forms throw, always wrapped as
// foundation::core::except::detail::AnonymousInternalException<SharedLibraryException>:
// catch it as SharedLibraryException for the error code, or as boost::exception for the
// library path (errinfo::LibraryPath) and, after a look-up, the symbol name (errinfo::SymbolName).
// what(), getErrorCode() and boost::get_error_info only read it, so any number of threads may log
// one object at once (a std::exception_ptr hands every waiter the same one); Boost's
// diagnostic_information writes a text kept inside the object, so only on one no other thread holds.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>

#include <foundation/core/except/Exception.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <sstream>
#include <stdexcept>
#include <string>

namespace storage::sharedlib {

class KXSTORAGESHAREDLIB_API SharedLibraryException : public std::runtime_error {
public:
    // The text is code.toString().
    explicit SharedLibraryException(const ErrorCode& code);
    SharedLibraryException(const SharedLibraryException& other);
    SharedLibraryException& operator=(const SharedLibraryException& other);
    ~SharedLibraryException() override;

    ErrorCode getErrorCode() const;

private:
    ErrorCode m_errorCode;
};

namespace errinfo {

struct TagLibraryPath {};
struct TagSymbolName {};

using LibraryPath = boost::error_info<TagLibraryPath, std::u16string>;
using SymbolName = boost::error_info<TagSymbolName, std::string>;

// Boost finds no stream output for UTF-16 text on its own; this gives
// boost::diagnostic_information the path as readable text.
inline std::string to_string(const LibraryPath& info) {
    std::ostringstream text;
    foundation::core::except::operator<<(text, info.value());
    return '[' + boost::error_info_name(info) + "] = " + text.str() + '\n';
}

} // namespace errinfo

} // namespace storage::sharedlib

#pragma once

// What the throwing forms throw, always wrapped as
// foundation::core::except::detail::AnonymousInternalException<SharedLibraryException>:
// catch it as SharedLibraryException for the error code, or as boost::exception for the
// library path (errinfo::LibraryPath), after a look-up the symbol name (errinfo::SymbolName), and
// after a failed load through a diagnosingLoader() what stands in its way (errinfo::Diagnosis).
// what(), getErrorCode() and boost::get_error_info only read it, so any number of threads may log
// one object at once (a std::exception_ptr hands every waiter the same one); Boost's
// diagnostic_information writes a text kept inside the object, so only on one no other thread holds.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Inspect.h>

#include <foundation/core/except/Exception.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <cstddef>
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

// What a diagnosingLoader() found in the way of a load that failed, as its exception carries it.
struct LoadFailureDiagnosis {
    // LoadDiagnosis::text(code) for the load's code: the fault that explains it first, then "and N
    // more"; where none explains it, what the code means, then the faults.
    std::string text;
    // The kind of the fault `text` names first: the one that explains the load's code where one does
    // (explainsCode), else the first the system would meet; nothingFound when the walk found none.
    LoadDiagnosis::Kind kind = LoadDiagnosis::Kind::nothingFound;
    bool explainsCode = false;
    // Every fault the walk found, that one included.
    std::size_t faultCount = 0;
};

namespace errinfo {

struct TagLibraryPath {};
struct TagSymbolName {};
struct TagDiagnosis {};

using LibraryPath = boost::error_info<TagLibraryPath, std::u16string>;
using SymbolName = boost::error_info<TagSymbolName, std::string>;
using Diagnosis = boost::error_info<TagDiagnosis, LoadFailureDiagnosis>;

// Boost finds no stream output for UTF-16 text on its own; this gives
// boost::diagnostic_information the path as readable text.
inline std::string to_string(const LibraryPath& info) {
    std::ostringstream text;
    foundation::core::except::operator<<(text, info.value());
    return '[' + boost::error_info_name(info) + "] = " + text.str() + '\n';
}

inline std::string to_string(const Diagnosis& info) {
    return '[' + boost::error_info_name(info) + "] = " + info.value().text +
           " (faults: " + std::to_string(info.value().faultCount) + ")\n";
}

} // namespace errinfo

} // namespace storage::sharedlib

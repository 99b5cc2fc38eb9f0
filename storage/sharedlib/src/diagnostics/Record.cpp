#include "Record.h"

#include <boost/log/sources/severity_feature.hpp>

namespace storage::sharedlib::detail {

namespace {

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

} // namespace

void writeRepaired(boost::log::record_ostream& stream, std::u16string_view text) {
    std::u16string repaired(text);
    kx::unicode::replaceLoneSurrogates(repaired);
    stream.write(repaired.data(), static_cast<std::streamsize>(repaired.size()));
}

boost::log::record openRecord(DiagnosticLogger& logger, int level) {
    const ExclusiveLock lock(logger.lock);
    // The logger's severity attribute reads this slot while the record is opened.
    reinterpret_cast<int&>(boost::log::sources::aux::get_severity_level()) = level;
    return logger.core->open_record(logger.attributes);
}

} // namespace storage::sharedlib::detail

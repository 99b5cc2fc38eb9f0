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

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls `onLone` with the index of each surrogate that is not half of a pair.
template <class OnLone>
void forEachLoneSurrogate(std::u16string_view text, OnLone onLone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            ++i;
        } else if (isHigh(text[i]) || isLow(text[i])) {
            onLone(i);
        }
    }
}

} // namespace

bool hasLoneSurrogate(std::u16string_view text) noexcept {
    bool found = false;
    forEachLoneSurrogate(text, [&found](std::size_t) { found = true; });
    return found;
}

std::u16string replaceLoneSurrogates(std::u16string_view text) {
    std::u16string repaired(text);
    forEachLoneSurrogate(text, [&repaired](std::size_t i) { repaired[i] = u'\uFFFD'; });
    return repaired;
}

boost::log::record openRecord(DiagnosticLogger& logger, int level) {
    const ExclusiveLock lock(logger.lock);
    // The logger's severity attribute reads this slot while the record is opened.
    reinterpret_cast<int&>(boost::log::sources::aux::get_severity_level()) = level;
    return logger.core->open_record(logger.attributes);
}

} // namespace storage::sharedlib::detail

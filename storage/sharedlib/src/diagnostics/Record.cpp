#include "Record.h"

#include <boost/log/sources/severity_feature.hpp>

namespace storage::sharedlib::detail {

namespace {

// Hands the runs and escapes straight to the record's stream, which converts UTF-16 runs itself.
struct StreamWriter {
    boost::log::record_ostream& stream;

    template <class Char>
    void operator()(std::basic_string_view<Char> run) const {
        stream.write(run.data(), static_cast<std::streamsize>(run.size()));
    }
    void operator()(kx::unicode::EscapeSequence escape) const {
        stream.write(escape.text.data(), static_cast<std::streamsize>(escape.text.size()));
    }
};

} // namespace

void writeQuoted(boost::log::record_ostream& stream, std::string_view text) {
    kx::unicode::valueInto(text, StreamWriter{stream});
}

void writeRepaired(boost::log::record_ostream& stream, std::u16string_view text) {
    std::u16string repaired(text);
    kx::unicode::replaceLoneSurrogates(repaired);
    kx::unicode::valueInto(std::u16string_view(repaired), StreamWriter{stream});
}

boost::log::record openRecord(DiagnosticLogger& logger, int level) {
    const foundation::log::detail::ExclusiveLock lock(logger.lock);
    // The logger's severity attribute reads this slot while the record is opened.
    reinterpret_cast<int&>(boost::log::sources::aux::get_severity_level()) = level;
    return logger.core->open_record(logger.attributes);
}

} // namespace storage::sharedlib::detail

#include "Record.h"

#include <boost/log/sources/severity_feature.hpp>

namespace storage::sharedlib::detail {

namespace {

template <class Char>
void appendEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(text.size() + 8);
    for (const Char c : text) {
        if (!isControlCharacter(c)) {
            out += c;
            continue;
        }
        out += Char('\\');
        if (c == Char('\n')) {
            out += Char('n');
        } else if (c == Char('\r')) {
            out += Char('r');
        } else if (c == Char('\t')) {
            out += Char('t');
        } else {
            const auto byte = static_cast<unsigned>(c) & 0x7FU;
            out += Char('x');
            out += Char(digits[byte >> 4U]);
            out += Char(digits[byte & 0xFU]);
        }
    }
}

} // namespace

void writeEscaped(boost::log::record_ostream& stream, std::string_view text) {
    std::string escaped;
    appendEscaped(escaped, text);
    stream.write(escaped.data(), static_cast<std::streamsize>(escaped.size()));
}

void writeRepaired(boost::log::record_ostream& stream, std::u16string_view text) {
    std::u16string repaired(text);
    kx::unicode::replaceLoneSurrogates(repaired);
    std::u16string escaped;
    appendEscaped(escaped, std::u16string_view(repaired));
    stream.write(escaped.data(), static_cast<std::streamsize>(escaped.size()));
}

boost::log::record openRecord(DiagnosticLogger& logger, int level) {
    const foundation::log::detail::ExclusiveLock lock(logger.lock);
    // The logger's severity attribute reads this slot while the record is opened.
    reinterpret_cast<int&>(boost::log::sources::aux::get_severity_level()) = level;
    return logger.core->open_record(logger.attributes);
}

} // namespace storage::sharedlib::detail

#include <foundation/log/DiagnosticLogger.h>

#include <kxunicode/Escape.h>

#include <cctype>
#include <charconv>

namespace foundation::log::detail {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint32_t> number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> level(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint32_t> names[] = {
        {"input", levels::input}, {"output", levels::output},
        {"trace", levels::trace}, {"exit", levels::traceExit},
        {"all", 0x7FFF},          {"none", 0}};
    for (const auto& [known, bits] : names) {
        if (name == known) {
            return bits;
        }
    }
    return number(name);
}

// Takes the text up to the next `separator` off the front of `text`, trimmed.
std::string_view takeField(std::string_view& text, char separator) {
    const std::size_t end = text.find(separator);
    const std::string_view field = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return field;
}

// The variable's text in a problem, in quotes: a line feed in it would print records of its own.
std::string quoted(std::string_view text) {
    std::string out = "'";
    kx::unicode::appendEscaped(out, text, kx::unicode::EscapeStyle::line);
    out += '\'';
    return out;
}

// The first problems one by one, the rest only counted: a long malformed variable must not
// print a line per entry.
class Problems {
public:
    static constexpr std::size_t told = 10;

    explicit Problems(std::vector<std::string>& out) : m_out(out) {}

    void add(std::string_view entry, std::string_view problem) {
        if (m_told == told) {
            ++m_more;
            return;
        }
        m_out.push_back(quoted(entry) + ": " + std::string(problem));
        ++m_told;
    }

    void finish() {
        if (m_more != 0) {
            m_out.back() += ", and " + std::to_string(m_more) + " more";
        }
    }

private:
    std::vector<std::string>& m_out;
    std::size_t m_told = 0;
    std::size_t m_more = 0;
};

} // namespace

LevelSpec parseLevelSpec(std::string_view text, std::vector<std::string>& problems) {
    LevelSpec parsed;
    Problems found(problems);
    while (!text.empty()) {
        const std::string_view entry = takeField(text, ';');
        if (entry.empty()) {
            continue;
        }
        const std::size_t equals = entry.find('=');
        const std::string_view channel = trim(entry.substr(0, equals));
        if (equals == std::string_view::npos || channel.empty()) {
            found.add(entry, "expected CHANNEL=LEVELS");
            continue;
        }
        std::string_view levelsText = trim(entry.substr(equals + 1));
        if (levelsText.empty()) {
            found.add(entry, "no levels given");
            continue;
        }
        std::optional<std::uint32_t> mask = 0;
        while (mask && !levelsText.empty()) {
            const std::string_view name = takeField(levelsText, ',');
            if (const auto bits = level(name)) {
                *mask |= *bits;
            } else {
                found.add(entry,
                          "unknown level " + quoted(name) + " (use input, output, trace, exit, all or a number)");
                mask.reset();
            }
        }
        if (!mask) {
            continue;
        }
        if (channel == "*") {
            parsed.everyChannel = *mask;
        } else {
            parsed.channels[std::string(channel)] = *mask;
        }
    }
    found.finish();
    return parsed;
}

} // namespace foundation::log::detail

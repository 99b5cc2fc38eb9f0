#include <foundation/log/DiagnosticLogger.h>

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

} // namespace

LevelSpec parseLevelSpec(std::string_view text, std::vector<std::string>& problems) {
    LevelSpec parsed;
    while (!text.empty()) {
        const std::string_view entry = takeField(text, ';');
        if (entry.empty()) {
            continue;
        }
        const std::size_t equals = entry.find('=');
        const std::string_view channel = trim(entry.substr(0, equals));
        if (equals == std::string_view::npos || channel.empty()) {
            problems.push_back("'" + std::string(entry) + "': expected CHANNEL=LEVELS");
            continue;
        }
        std::string_view levelsText = trim(entry.substr(equals + 1));
        if (levelsText.empty()) {
            problems.push_back("'" + std::string(entry) + "': no levels given");
            continue;
        }
        std::optional<std::uint32_t> mask = 0;
        while (mask && !levelsText.empty()) {
            const std::string_view name = takeField(levelsText, ',');
            if (const auto bits = level(name)) {
                *mask |= *bits;
            } else {
                problems.push_back("'" + std::string(entry) + "': unknown level '" + std::string(name) +
                                   "' (use input, output, trace, exit, all or a number)");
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
    return parsed;
}

} // namespace foundation::log::detail

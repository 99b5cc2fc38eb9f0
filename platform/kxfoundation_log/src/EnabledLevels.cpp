#include <foundation/log/DiagnosticLogger.h>

#include <kxunicode/Escape.h>

#include <cstdio>
#include <utility>

namespace foundation::log::detail {

namespace {

// "input,output,trace" as the variable spells it, bits without a name in hex, every level "all".
std::string levelNames(std::uint32_t mask) {
    if ((mask & 0x7FFF) == 0x7FFF) {
        return "all";
    }
    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        {levels::input, "input"}, {levels::output, "output"}, {levels::trace, "trace"}, {levels::traceExit, "exit"}};
    std::string text;
    for (const auto& [bits, name] : names) {
        if ((mask & bits) != 0) {
            text += text.empty() ? "" : ",";
            text += name;
            mask &= ~bits;
        }
    }
    if (mask != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(mask));
        text += text.empty() ? "" : ",";
        text += hex;
    }
    return text;
}

} // namespace

std::string enabledLevels(const LevelSpec& parsed) {
    std::string entries;
    const auto add = [&entries](const std::string& channel, std::uint32_t mask) {
        if (mask != 0) {
            entries += entries.empty() ? "" : ";";
            // A channel name comes from the environment: a line feed in it would print a forged line.
            kx::unicode::appendEscaped(entries, channel, kx::unicode::EscapeStyle::line);
            entries += "=" + levelNames(mask);
        }
    };
    for (const auto& [channel, mask] : parsed.channels) {
        add(channel, mask);
    }
    add("*", parsed.everyChannel.value_or(0));
    if (entries.empty()) {
        return entries;
    }
    return std::string(levelsVariable) + ": enabling " + entries + " (records go to standard error)";
}

} // namespace foundation::log::detail

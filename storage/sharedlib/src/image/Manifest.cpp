#include "Manifest.h"

#include <kxunicode/Utf.h>

#include <cstddef>

namespace storage::sharedlib::image {

namespace {

constexpr std::size_t maxAssemblies = 64;

// The text as UTF-8: a UTF-16 one (little- or big-endian, by its byte-order mark) converted, a UTF-8
// byte-order mark dropped. False when it is neither.
bool utf8Text(std::string_view bytes, std::string& text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((at(0) == 0xff && at(1) == 0xfe) || (at(0) == 0xfe && at(1) == 0xff))) {
        const bool little = at(0) == 0xff;
        std::u16string units;
        units.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(little ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1)));
        }
        return kx::unicode::toUtf8(std::u16string_view(units), text, kx::unicode::OnInvalid::reject) ==
               kx::unicode::npos;
    }
    if (bytes.size() >= 3 && at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) {
        bytes.remove_prefix(3);
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = kx::unicode::utf8SequenceLength(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    text.assign(bytes.data(), bytes.size());
    return true;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// One start tag: its local name (a namespace prefix dropped) and its attributes' text.
struct Tag {
    std::string_view name;
    std::string_view attributes;
    bool closing = false;
    bool empty = false;
};

// The next tag from `at`, which moves past it; false at the end. Comments, processing instructions
// and declarations are stepped over.
bool nextTag(std::string_view text, std::size_t& at, Tag& tag) {
    for (;;) {
        const std::size_t open = text.find('<', at);
        if (open == std::string_view::npos) {
            return false;
        }
        if (text.compare(open, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", open + 4);
            at = end == std::string_view::npos ? text.size() : end + 3;
            continue;
        }
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            return false;
        }
        at = close + 1;
        std::string_view inside = text.substr(open + 1, close - open - 1);
        if (inside.empty() || inside[0] == '?' || inside[0] == '!') {
            continue;
        }
        tag = Tag();
        if (inside[0] == '/') {
            tag.closing = true;
            inside.remove_prefix(1);
        }
        if (!inside.empty() && inside.back() == '/') {
            tag.empty = true;
            inside.remove_suffix(1);
        }
        std::size_t nameEnd = 0;
        while (nameEnd < inside.size() && isNameChar(inside[nameEnd])) {
            ++nameEnd;
        }
        tag.name = inside.substr(0, nameEnd);
        const std::size_t colon = tag.name.rfind(':');
        if (colon != std::string_view::npos) {
            tag.name.remove_prefix(colon + 1);
        }
        tag.attributes = inside.substr(nameEnd);
        return true;
    }
}

// The value of attribute `name` in a tag's attribute text, quotes of either kind; empty when absent.
std::string_view attribute(std::string_view attributes, std::string_view name) {
    std::size_t at = 0;
    while (at < attributes.size()) {
        while (at < attributes.size() && !isNameChar(attributes[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < attributes.size() && isNameChar(attributes[at])) {
            ++at;
        }
        const std::string_view key = attributes.substr(start, at - start);
        while (at < attributes.size() && (attributes[at] == ' ' || attributes[at] == '\t' || attributes[at] == '\r' ||
                                          attributes[at] == '\n' || attributes[at] == '=')) {
            ++at;
        }
        if (at >= attributes.size() || (attributes[at] != '"' && attributes[at] != '\'')) {
            continue;
        }
        const char quote = attributes[at];
        const std::size_t end = attributes.find(quote, at + 1);
        if (end == std::string_view::npos) {
            return {};
        }
        const std::string_view value = attributes.substr(at + 1, end - at - 1);
        at = end + 1;
        if (key == name) {
            return value;
        }
    }
    return {};
}

} // namespace

ManifestDependencies manifestDependencies(std::string_view manifest) {
    ManifestDependencies result;
    std::string text;
    if (!utf8Text(manifest, text)) {
        result.problem = "its text is neither UTF-8 nor UTF-16";
        return result;
    }
    bool assembly = false;
    int dependent = 0;
    Tag tag;
    for (std::size_t at = 0; nextTag(text, at, tag);) {
        if (tag.name == "assembly" && !tag.closing) {
            assembly = true;
        } else if (tag.name == "dependentAssembly" && !tag.empty) {
            dependent += tag.closing ? -1 : 1;
            dependent = dependent < 0 ? 0 : dependent;
        } else if (tag.name == "assemblyIdentity" && !tag.closing && dependent > 0 &&
                   result.assemblies.size() < maxAssemblies) {
            std::string identity(attribute(tag.attributes, "name"));
            for (const char* part : {"version", "processorArchitecture"}) {
                const std::string_view value = attribute(tag.attributes, part);
                if (!value.empty()) {
                    identity += ' ';
                    identity += value;
                }
            }
            result.assemblies.push_back(std::move(identity));
        }
    }
    if (!assembly) {
        result.problem = "it holds no <assembly> element";
    }
    return result;
}

} // namespace storage::sharedlib::image

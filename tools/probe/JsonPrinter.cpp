#include "JsonPrinter.h"

#include <kxunicode/Escape.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdio>
#include <ostream>

namespace probe {

namespace {

// The document's own version: it grows by members readers do not know yet, and changes only when
// a member's meaning does.
constexpr std::uint64_t schemaVersion = 1;

} // namespace

void JsonPrinter::beginDocument(std::string_view view) {
    m_view = view;
    m_document.clear();
    m_frames.assign(1, Frame{});
    m_path.clear();
    m_given.clear();
    m_document += '{';
    number(jsonOnly("schema"), schemaVersion);
    message(jsonOnly("view"), view);
}

void JsonPrinter::endDocument() {
    m_document += "}\n";
    m_out << m_document;
    m_document.clear();
    m_frames.clear();
    m_given.clear();
}

JsonPrinter::Frame& JsonPrinter::container() {
    for (auto frame = m_frames.rbegin(); frame != m_frames.rend(); ++frame) {
        if (!frame->inline_) {
            return *frame;
        }
    }
    return m_frames.front();
}

void JsonPrinter::pointerTo(std::string_view key, std::string& out) {
    const Frame& frame = container();
    out += m_path;
    out += '/';
    if (frame.list) {
        out += std::to_string(frame.index);
    } else {
        // The members' names are the probe's own, with no '~' or '/' to escape.
        out += key;
    }
}

void JsonPrinter::startValue(std::string_view key) {
    Frame& frame = container();
    if (!frame.empty) {
        m_document += ',';
    }
    frame.empty = false;
    if (frame.list) {
        ++frame.index;
        return;
    }
    string(key);
    m_document += ':';
}

void JsonPrinter::open(std::string_view key, bool list, char bracket) {
    const std::size_t pathLength = m_path.size();
    std::string path;
    pointerTo(key, path);
    startValue(key);
    m_path = std::move(path);
    m_document += bracket;
    Frame frame;
    frame.list = list;
    frame.pathLength = pathLength;
    m_frames.push_back(frame);
}

void JsonPrinter::close(char bracket) {
    const Frame frame = m_frames.back();
    m_frames.pop_back();
    if (!frame.inline_) {
        m_path.resize(frame.pathLength);
        m_document += bracket;
    }
    // The end of a top-level part: the texts it gave are not looked at again.
    if (m_frames.size() == 1) {
        m_given.clear();
    }
}

void JsonPrinter::beginObject(std::string_view key) { open(key, false, '{'); }

void JsonPrinter::endObject() { close('}'); }

void JsonPrinter::beginList(std::string_view key, Shown) { open(key, true, '['); }

void JsonPrinter::endList() { close(']'); }

void JsonPrinter::beginRecord(Line) {
    if (container().list) {
        open({}, false, '{');
        return;
    }
    Frame frame;
    frame.inline_ = true;
    m_frames.push_back(frame);
}

void JsonPrinter::endRecord() { close('}'); }

void JsonPrinter::serialized() {
    // The scratch is sized for the worst case (every byte a \u00XX), so a string comes out in one
    // piece and no UTF-8 sequence is split between two passes of the escape.
    boost::json::string_view piece = m_serializer.read(m_scratch.data(), m_scratch.size());
    std::string whole;
    if (!m_serializer.done()) {
        whole.assign(piece.data(), piece.size());
        while (!m_serializer.done()) {
            piece = m_serializer.read(m_scratch.data(), m_scratch.size());
            whole.append(piece.data(), piece.size());
        }
        piece = whole;
    }
    kx::unicode::appendEscaped(m_document, std::string_view(piece.data(), piece.size()),
                               kx::unicode::EscapeStyle::jsonText);
}

void JsonPrinter::string(std::string_view value) {
    const std::size_t worst = value.size() * 6 + 16;
    if (m_scratch.size() < worst) {
        m_scratch.resize(worst);
    }
    m_serializer.reset(boost::json::string_view(value.data(), value.size()));
    serialized();
}

void JsonPrinter::scalar(const boost::json::value& value) {
    if (m_scratch.size() < 64) {
        m_scratch.resize(64);
    }
    m_serializer.reset(&value);
    serialized();
}

void JsonPrinter::text(const Field& field, std::string_view value) {
    if (field.inJson) {
        startValue(field.key);
        string(value);
    }
}

void JsonPrinter::fileText(const Field& field, std::string_view value) {
    if (!field.inJson) {
        return;
    }
    if (value.size() > longText) {
        std::string pointer;
        pointerTo(field.key, pointer);
        const auto given = m_given.try_emplace(value, std::move(pointer));
        if (!given.second) {
            startValue(field.key);
            m_document += "{\"sameAs\":";
            string(given.first->second);
            m_document += '}';
            return;
        }
    }
    startValue(field.key);
    string(value);
}

void JsonPrinter::message(const Field& field, std::string_view value) { text(field, value); }

void JsonPrinter::number(const Field& field, std::uint64_t value) {
    if (field.inJson) {
        startValue(field.key);
        scalar(boost::json::value(value));
    }
}

void JsonPrinter::hex(const Field& field, std::uint64_t value) { number(field, value); }

void JsonPrinter::address(const Field& field, const void* value) {
    // A string: a 64-bit address is past what many readers hold exactly in a number.
    char digits[24];
    std::snprintf(digits, sizeof digits, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    text(field, digits);
}

void JsonPrinter::flag(const Field& field, bool value) {
    if (field.inJson) {
        startValue(field.key);
        scalar(boost::json::value(value));
    }
}

void JsonPrinter::absent(const Field&) {}

void JsonPrinter::error(const Field& field, const storage::sharedlib::ErrorCode& value) {
    if (!field.inJson) {
        return;
    }
    startValue(field.key);
    m_document += "{\"code\":";
    scalar(boost::json::value(static_cast<std::int64_t>(value.value())));
    m_document += ",\"message\":";
    string(value.message());
    m_document += '}';
}

void JsonPrinter::abandon(std::string_view what) {
    // What was built of the view is dropped: the document says only why it could not be finished.
    const std::string view = m_view.empty() ? std::string("none") : m_view;
    beginDocument(view);
    startValue("error");
    m_document += "{\"message\":";
    string(what);
    m_document += '}';
    endDocument();
}

} // namespace probe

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

// What is kept before it is written: a document of any size costs this much memory, not its size.
constexpr std::size_t writtenPast = std::size_t{64} * 1024;

} // namespace

void JsonPrinter::beginDocument(std::string_view view) {
    m_view = view;
    m_document.clear();
    m_frames.assign(1, Frame{});
    m_given.clear();
    m_document += '{';
    complete();
    number(jsonOnly("schema"), schemaVersion);
    message(jsonOnly("view"), view);
}

void JsonPrinter::endDocument() {
    m_document += "}\n";
    m_frames.clear();
    m_given.clear();
    write();
}

void JsonPrinter::write() {
    m_out.write(m_document.data(), static_cast<std::streamsize>(m_document.size()));
    m_document.clear();
    m_complete = 0;
}

void JsonPrinter::complete() {
    m_complete = m_document.size();
    m_completeEmpty = container().empty;
    m_completeIndex = container().index;
    if (m_document.size() >= writtenPast) {
        write();
    }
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
    // The members' names are the probe's own, with no '~' or '/' to escape.
    const Frame* parent = &m_frames.front();
    for (std::size_t i = 1; i < m_frames.size(); ++i) {
        const Frame& frame = m_frames[i];
        if (frame.inline_) {
            continue;
        }
        out += '/';
        if (parent->list) {
            out += std::to_string(frame.position);
        } else {
            out += frame.key;
        }
        parent = &frame;
    }
    out += '/';
    if (container().list) {
        out += std::to_string(container().index);
    } else {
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
    Frame frame;
    frame.list = list;
    frame.key = key;
    frame.position = container().index;
    startValue(key);
    m_document += bracket;
    m_frames.push_back(frame);
    complete();
}

void JsonPrinter::close(char bracket) {
    if (!m_frames.back().inline_) {
        m_document += bracket;
    }
    m_frames.pop_back();
    // The end of a top-level part: the texts it gave are not looked at again.
    if (m_frames.size() == 1) {
        m_given.clear();
    }
    complete();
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
    complete();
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
    const std::string_view written(piece.data(), piece.size());
    if (kx::unicode::needsEscaping(written, kx::unicode::EscapeStyle::jsonText)) {
        kx::unicode::appendEscaped(m_document, written, kx::unicode::EscapeStyle::jsonText);
    } else {
        m_document += written;
    }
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
        complete();
    }
}

void JsonPrinter::path(const Field& field, std::string_view value) { text(field, value); }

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
            complete();
            return;
        }
    }
    startValue(field.key);
    string(value);
    complete();
}

void JsonPrinter::message(const Field& field, std::string_view value) { text(field, value); }

void JsonPrinter::number(const Field& field, std::uint64_t value) {
    if (field.inJson) {
        startValue(field.key);
        scalar(boost::json::value(value));
        complete();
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
        complete();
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
    complete();
}

void JsonPrinter::abandon(std::string_view what) {
    if (m_frames.empty()) {
        beginDocument(m_view.empty() ? std::string_view("none") : std::string_view(m_view));
    }
    // Back to the last whole value, then every open object and list closed, and the document says
    // that what it holds is not all there was.
    m_document.resize(m_complete);
    container().empty = m_completeEmpty;
    container().index = m_completeIndex;
    while (m_frames.size() > 1) {
        close(m_frames.back().list ? ']' : '}');
    }
    startValue("unfinished");
    m_document += "{\"message\":";
    string(what);
    m_document += '}';
    endDocument();
}

} // namespace probe

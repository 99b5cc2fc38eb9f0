#include "TextPrinter.h"

#include "Quote.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace probe {

namespace {

constexpr std::size_t shownStart = 32;

std::string hexText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string framed(const Field& field, std::string_view value) {
    std::string out;
    out.reserve(field.before.size() + value.size() + field.after.size());
    out += field.before;
    out += value;
    out += field.after;
    return out;
}

} // namespace

std::string TextPrinter::again(std::string_view text) {
    if (text.size() <= longText) {
        return inQuotes(text);
    }
    std::size_t cut = shownStart;
    // Not inside a UTF-8 sequence, which is at most four bytes long.
    while (cut > shownStart - 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return inQuotes(text.substr(0, cut)) + "...";
}

void TextPrinter::push(Frame::Kind kind, bool hidden) {
    Frame frame;
    frame.kind = kind;
    frame.hidden = hidden || (!m_frames.empty() && m_frames.back().hidden);
    m_frames.push_back(std::move(frame));
}

void TextPrinter::pop() {
    // The end of a top-level part: the texts it printed are not looked at again.
    if (m_frames.size() == 2) {
        m_printed.clear();
    }
    m_frames.pop_back();
}

void TextPrinter::beginDocument(std::string_view) {
    m_frames.clear();
    m_printed.clear();
    push(Frame::Kind::document, false);
}

void TextPrinter::endDocument() { m_frames.clear(); }

void TextPrinter::beginObject(std::string_view) { push(Frame::Kind::object, false); }

void TextPrinter::endObject() { pop(); }

void TextPrinter::beginList(std::string_view, Shown shown) {
    if (Frame* record = openRecord(); record != nullptr && shown == Shown::always && !record->framing) {
        record->framing = true;
        record->prefixEnd = record->pieces.size();
    }
    push(Frame::Kind::list, shown == Shown::jsonOnly);
}

void TextPrinter::endList() { pop(); }

void TextPrinter::beginRecord(Line line) {
    // The outer record's fields are rendered when its first line begins, as a person reads them.
    if (Frame* outer = enclosingRecord(m_frames.size()); outer != nullptr && outer->framing && !outer->prefixRendered) {
        renderPrefix(*outer);
    }
    push(Frame::Kind::record, false);
    m_frames.back().line = line;
}

void TextPrinter::endRecord() {
    const std::size_t at = m_frames.size() - 1;
    Frame& record = m_frames[at];
    if (!record.hidden) {
        if (record.framing) {
            const std::string suffix = join(record.pieces, record.prefixEnd, record.pieces.size(), true);
            std::vector<std::string> lines = std::move(record.lines);
            for (std::string& line : lines) {
                if (!suffix.empty()) {
                    line += line.empty() ? "" : " ";
                    line += suffix;
                }
                emit(at, std::move(line), record.line);
            }
        } else if (!record.pieces.empty()) {
            emit(at, join(record.pieces, 0, record.pieces.size(), true), record.line);
        }
    }
    pop();
}

TextPrinter::Frame* TextPrinter::openRecord() {
    if (m_frames.empty() || m_frames.back().kind != Frame::Kind::record || m_frames.back().hidden) {
        return nullptr;
    }
    return &m_frames.back();
}

TextPrinter::Frame* TextPrinter::enclosingRecord(std::size_t below) {
    for (std::size_t i = below; i > 0; --i) {
        Frame& frame = m_frames[i - 1];
        if (frame.hidden) {
            return nullptr;
        }
        if (frame.kind == Frame::Kind::record) {
            return &frame;
        }
    }
    return nullptr;
}

std::string TextPrinter::render(const Piece& piece, bool first) {
    if (!piece.deferred) {
        return piece.printed;
    }
    const std::string_view text = piece.fileText;
    const bool whole = first && (text.size() <= longText || m_printed.insert(text).second);
    std::string out(piece.before);
    out += whole ? inQuotes(text) : again(text);
    out += piece.after;
    return out;
}

std::string TextPrinter::join(const std::vector<Piece>& pieces, std::size_t from, std::size_t to, bool first) {
    std::string line;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) {
            line += ' ';
        }
        line += render(pieces[i], first);
    }
    return line;
}

void TextPrinter::renderPrefix(Frame& record) {
    record.prefixRendered = true;
    record.firstPrefix = join(record.pieces, 0, record.prefixEnd, true);
    record.laterPrefix = join(record.pieces, 0, record.prefixEnd, false);
}

void TextPrinter::emit(std::size_t from, std::string line, Line kind) {
    if (Frame* outer = enclosingRecord(from); outer != nullptr && outer->framing) {
        std::string full = outer->lines.empty() ? outer->firstPrefix : outer->laterPrefix;
        if (!full.empty() && !line.empty()) {
            full += ' ';
        }
        full += line;
        outer->lines.push_back(std::move(full));
        return;
    }
    line += '\n';
    if (kind == Line::problem) {
        m_err << "sharedlib-probe: " << line;
    } else {
        m_out << line;
    }
}

void TextPrinter::add(const Field& field, std::string printed) {
    if (Frame* record = openRecord(); record != nullptr && field.inText) {
        Piece piece;
        piece.printed = std::move(printed);
        record->pieces.push_back(std::move(piece));
    }
}

void TextPrinter::text(const Field& field, std::string_view value) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, inQuotes(value)));
    }
}

void TextPrinter::fileText(const Field& field, std::string_view value) {
    if (Frame* record = openRecord(); record != nullptr && field.inText) {
        Piece piece;
        piece.before = field.before;
        piece.fileText = value;
        piece.after = field.after;
        piece.deferred = true;
        record->pieces.push_back(std::move(piece));
    }
}

void TextPrinter::message(const Field& field, std::string_view value) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, oneLine(value)));
    }
}

void TextPrinter::number(const Field& field, std::uint64_t value) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, std::to_string(value)));
    }
}

void TextPrinter::hex(const Field& field, std::uint64_t value) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, hexText(value)));
    }
}

void TextPrinter::address(const Field& field, const void* value) {
    if (field.inText && openRecord() != nullptr) {
        // As the runtime's stream writes a pointer, which differs between C libraries.
        std::ostringstream text;
        text << value;
        add(field, framed(field, text.str()));
    }
}

void TextPrinter::flag(const Field& field, bool value) {
    if (value) {
        absent(field);
    }
}

void TextPrinter::absent(const Field& field) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, {}));
    }
}

void TextPrinter::error(const Field& field, const storage::sharedlib::ErrorCode& value) {
    if (field.inText && openRecord() != nullptr) {
        add(field, framed(field, oneLine(value.toString())));
    }
}

void TextPrinter::abandon(std::string_view what) {
    m_frames.clear();
    m_printed.clear();
    m_err << "sharedlib-probe: " << oneLine(what) << '\n';
}

} // namespace probe

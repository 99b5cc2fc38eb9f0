/*
 * Turns the printer's calls into lines of text by way of a stack of frames. A record collects its
 * fields as pieces and joins them when it ends; the line then goes to a stream, or to the
 * enclosing record if that one frames a list. Texts from the file stay unquoted until they are
 * joined, because m_printed decides then whether a long one comes whole or cut. Begin and end
 * calls must pair, since an end pops the top frame whatever its kind.
 */
#include "TextPrinter.h"

#include "Quote.h"

#include <charconv>
#include <ostream>
#include <sstream>

namespace probe {

namespace {

// longText must not be smaller than this, or again() could read past the end of a text when it
// looks at text[cut].
constexpr std::size_t shownStart = 32;

void appendNumber(std::string& out, std::uint64_t value, int base) {
    // The largest 64-bit value takes 20 digits in base 10 and 16 in base 16, so to_chars has room
    // for both; base 2 would need 64.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    out.append(digits, end);
}

} // namespace

std::string TextPrinter::again(std::string_view text) {
    if (text.size() <= longText) {
        return inQuotes(text);
    }
    // With a three-byte character at bytes 30 to 32, text[32] and text[31] are continuation bytes,
    // so the cut moves back to 30 and the character is left out whole.
    std::size_t cut = shownStart;
    // Not inside a UTF-8 sequence, which is at most four bytes long.
    while (cut > shownStart - 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return inQuotes(text.substr(0, cut)) + "...";
}

// Reuses the frame an earlier push left at this depth, so a new member of Frame must be reset here
// too. The pieces stay, with `used` counting them afresh, and beginRecord clears the prefixes
// before it fills them. Growing m_frames can move the frames, so no Frame pointer may be held
// across this call.
void TextPrinter::push(Frame::Kind kind, bool hidden) {
    if (m_depth == m_frames.size()) {
        m_frames.emplace_back();
    }
    Frame& frame = m_frames[m_depth];
    frame.kind = kind;
    // Hiding passes down: a record inside a list for JSON only is hidden although beginRecord asks
    // for false.
    frame.hidden = hidden || (m_depth > 0 && m_frames[m_depth - 1].hidden);
    frame.line = Line::result;
    frame.used = 0;
    frame.framing = false;
    frame.prefixEnd = 0;
    frame.prefixRendered = false;
    frame.lines.clear();
    ++m_depth;
}

void TextPrinter::pop() {
    // The end of a top-level part: the texts it printed are not looked at again.
    if (m_depth == 2) {
        m_printed.clear();
    }
    --m_depth;
}

void TextPrinter::beginDocument(std::string_view) {
    m_depth = 0;
    m_printed.clear();
    push(Frame::Kind::document, false);
}

void TextPrinter::endDocument() {
    m_depth = 0;
    m_printed.clear();
}

void TextPrinter::beginObject(std::string_view) { push(Frame::Kind::object, false); }

void TextPrinter::endObject() { pop(); }

void TextPrinter::beginList(std::string_view, Shown shown) {
    // Only the first shown list sets prefixEnd. Fields given after it, even those before a second
    // list, end the lines instead of starting them.
    if (Frame* record = openRecord(Field({})); record != nullptr && shown == Shown::always && !record->framing) {
        record->framing = true;
        record->prefixEnd = record->used;
    }
    push(Frame::Kind::list, shown == Shown::jsonOnly);
}

void TextPrinter::endList() { pop(); }

void TextPrinter::beginRecord(Line line) {
    // The outer record's fields are rendered when its first line begins, as a person reads them.
    if (Frame* outer = enclosingRecord(m_depth); outer != nullptr && outer->framing && !outer->prefixRendered) {
        // The full form is joined first, which enters its long texts in m_printed; an inner field
        // that repeats one is then cut. The later form is joined with `first` false and enters
        // nothing.
        outer->prefixRendered = true;
        outer->firstPrefix.clear();
        join(outer->firstPrefix, *outer, 0, outer->prefixEnd, true);
        outer->laterPrefix.clear();
        join(outer->laterPrefix, *outer, 0, outer->prefixEnd, false);
    }
    push(Frame::Kind::record, false);
    m_frames[m_depth - 1].line = line;
}

void TextPrinter::endRecord() {
    const std::size_t at = m_depth - 1;
    Frame& record = m_frames[at];
    if (!record.hidden) {
        // A framing record prints only through its list's lines: if the list gave none, its own
        // fields are not printed either.
        if (record.framing) {
            std::string suffix;
            join(suffix, record, record.prefixEnd, record.used, true);
            std::vector<std::string> lines = std::move(record.lines);
            for (std::string& line : lines) {
                if (!suffix.empty()) {
                    line += line.empty() ? "" : " ";
                    line += suffix;
                }
                emit(at, line, record.line);
            }
        } else if (record.used != 0) {
            m_line.clear();
            join(m_line, record, 0, record.used, true);
            emit(at, m_line, record.line);
        }
    }
    pop();
}

// Gives null for a field not meant for text, outside a record or in a hidden one, and the callers
// then drop the value without a word.
TextPrinter::Frame* TextPrinter::openRecord(const Field& field) {
    if (m_depth == 0 || !field.inText) {
        return nullptr;
    }
    Frame& top = m_frames[m_depth - 1];
    return top.kind == Frame::Kind::record && !top.hidden ? &top : nullptr;
}

// A reused piece still holds the views of its last use, which are read only once `deferred` is
// set. The reference is good until the next call, which can move the pieces.
TextPrinter::Piece& TextPrinter::newPiece(Frame& record, const Field& field) {
    if (record.used == record.pieces.size()) {
        record.pieces.emplace_back();
    }
    Piece& piece = record.pieces[record.used++];
    piece.printed.assign(field.before);
    piece.deferred = false;
    piece.attached = field.attached;
    return piece;
}

// Searches the frames under index `below`: a record's own index leaves that record out, while
// m_depth takes in the top frame.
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

void TextPrinter::render(std::string& out, const Piece& piece, bool first) {
    if (!piece.deferred) {
        out += piece.printed;
        return;
    }
    const std::string_view text = piece.fileText;
    out += piece.before;
    // The order of the tests matters: a short text never enters the set, nor does a text joined as
    // a repeat, and a long one is printed whole only when insert finds it new. In the other branch
    // again() still gives short texts whole.
    if (first && (text.size() <= longText || m_printed.insert(text).second)) {
        appendQuoted(out, text);
    } else {
        out += again(text);
    }
    out += piece.after;
}

void TextPrinter::join(std::string& out, const Frame& record, std::size_t from, std::size_t to, bool first) {
    for (std::size_t i = from; i < to; ++i) {
        if (i > from && !record.pieces[i].attached) {
            out += ' ';
        }
        render(out, record.pieces[i], first);
    }
}

// A record with field a, a shown list of records x and y, then field z gives "a x" and "a y" here,
// and its endRecord makes them "a x z" and "a y z". While a line is held by an outer record its
// own kind is not used; the record that finally writes it picks the stream.
void TextPrinter::emit(std::size_t from, std::string& line, Line kind) {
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
        m_err << "sharedlib-probe: ";
        m_err.write(line.data(), static_cast<std::streamsize>(line.size()));
    } else {
        m_out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

template <class Render>
void TextPrinter::put(const Field& field, Render&& render) {
    if (Frame* record = openRecord(field)) {
        Piece& piece = newPiece(*record, field);
        render(piece.printed);
        piece.printed += field.after;
    }
}

void TextPrinter::text(const Field& field, std::string_view value) {
    put(field, [value](std::string& out) { appendQuoted(out, value); });
}

void TextPrinter::path(const Field& field, std::string_view value) {
    put(field, [value](std::string& out) { appendPath(out, value); });
}

// Keeps views, not copies: the value and the field's texts must stay valid until the record is
// joined, and a long value until m_printed is cleared.
void TextPrinter::fileText(const Field& field, std::string_view value) {
    if (Frame* record = openRecord(field)) {
        Piece& piece = newPiece(*record, field);
        piece.before = field.before;
        piece.fileText = value;
        piece.after = field.after;
        piece.deferred = true;
    }
}

void TextPrinter::message(const Field& field, std::string_view value) {
    put(field, [value](std::string& out) { appendOneLine(out, value); });
}

void TextPrinter::number(const Field& field, std::uint64_t value) {
    put(field, [value](std::string& out) { appendNumber(out, value, 10); });
}

void TextPrinter::hex(const Field& field, std::uint64_t value) {
    put(field, [value](std::string& out) {
        out += "0x";
        appendNumber(out, value, 16);
    });
}

void TextPrinter::address(const Field& field, const void* value) {
    put(field, [value](std::string& out) {
        // As the runtime's stream writes a pointer, which differs between C libraries.
        std::ostringstream text;
        text << value;
        out += text.str();
    });
}

void TextPrinter::flag(const Field& field, bool value) {
    if (value) {
        absent(field);
    }
}

// Leaves the field's own texts as the whole piece, which is also how a true flag is shown.
void TextPrinter::absent(const Field& field) {
    put(field, [](std::string&) {});
}

void TextPrinter::error(const Field& field, const storage::sharedlib::ErrorCode& value) {
    put(field, [&value](std::string& out) { appendOneLine(out, value.toString()); });
}

// Drops the open frames with the fields and held lines in them; lines already written stay.
void TextPrinter::abandon(std::string_view what) {
    m_depth = 0;
    m_printed.clear();
    m_err << "sharedlib-probe: " << oneLine(what) << '\n';
}

} // namespace probe

#pragma once

// The probe's lines, as it has always printed them: one line per record, its fields in the order
// given with one blank between them, texts in double quotes and escaped (Quote.h), results on
// standard output and problems on standard error after "sharedlib-probe: ". A long text read from
// the file that the listing has already printed whole comes again as its first 32 bytes and "...".

#include "Printer.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace probe {

class TextPrinter final : public Printer {
public:
    TextPrinter(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

    void beginDocument(std::string_view view) override;
    void endDocument() override;
    void beginObject(std::string_view key) override;
    void endObject() override;
    void beginList(std::string_view key, Shown shown) override;
    void endList() override;
    void beginRecord(Line line) override;
    void endRecord() override;

    void text(const Field& field, std::string_view value) override;
    void path(const Field& field, std::string_view value) override;
    void fileText(const Field& field, std::string_view value) override;
    void message(const Field& field, std::string_view value) override;
    void number(const Field& field, std::uint64_t value) override;
    void hex(const Field& field, std::uint64_t value) override;
    void address(const Field& field, const void* value) override;
    void flag(const Field& field, bool value) override;
    void absent(const Field& field) override;
    void error(const Field& field, const storage::sharedlib::ErrorCode& value) override;

    void abandon(std::string_view what) override;

    // A long text as on a line after the one that printed it whole.
    static std::string again(std::string_view text);

private:
    // A field of a record, printed as it is, or a text read from the file, which is quoted only when
    // its line is written: whether it is printed whole depends on what was printed before.
    struct Piece {
        std::string printed;
        std::string_view before;
        std::string_view fileText;
        std::string_view after;
        bool deferred = false;
        bool attached = false;
    };

    // Frames and their pieces are kept for the next record, so a listing's lines cost no allocation.
    struct Frame {
        enum class Kind { document, object, list, record } kind = Kind::document;
        bool hidden = false;
        Line line = Line::result;
        std::vector<Piece> pieces;
        std::size_t used = 0;
        // A record that holds a shown list: its pieces before the list start each of the list's lines,
        // the first in full and the rest as repeats, and those after the list end them.
        bool framing = false;
        std::size_t prefixEnd = 0;
        bool prefixRendered = false;
        std::string firstPrefix;
        std::string laterPrefix;
        std::vector<std::string> lines;
    };

    void push(Frame::Kind kind, bool hidden);
    void pop();
    Frame* openRecord(const Field& field);
    Piece& newPiece(Frame& record, const Field& field);
    // A piece `render` writes, between the field's texts.
    template <class Render>
    void put(const Field& field, Render&& render);
    Frame* enclosingRecord(std::size_t below);
    void render(std::string& out, const Piece& piece, bool first);
    void join(std::string& out, const Frame& record, std::size_t from, std::size_t to, bool first);
    void emit(std::size_t from, std::string& line, Line kind);

    std::ostream& m_out;
    std::ostream& m_err;
    std::vector<Frame> m_frames;
    std::size_t m_depth = 0;
    std::string m_line;
    // Views of long file texts printed whole in the current top-level part, which outlives this set.
    std::unordered_set<std::string_view> m_printed;
};

} // namespace probe

#pragma once

// What a view of the probe prints, never how: the view opens scopes and hands over fields, and a
// printer writes them as the probe's lines (TextPrinter) or as one JSON document (JsonPrinter). One
// printer serves one view, from one thread.
//
// The scopes: a document holds objects, lists and records; a record is one line of the text form
// (an object of the JSON form in a list, or members of the enclosing object elsewhere). A record
// holding a list of records prints no line of its own: each record of the list is a line that starts
// with the fields the outer record gave before the list and ends with those given after it. The text
// form shows only records, and only their fields shown in text: what lies outside a record (which file
// was read, say) is the JSON form's alone.

#include <storage/sharedlib/ErrorCode.h>

#include <cstdint>
#include <exception>
#include <string_view>

namespace probe {

// A field of a record: its JSON member's name (ignored in a list), and what the text form prints just
// before and just after its value; the printer puts one blank between fields.
struct Field {
    std::string_view key;
    std::string_view before;
    std::string_view after;
    bool inText = true;
    bool inJson = true;
    // The text form writes it right after the field before, with no blank between (", passed over").
    bool attached = false;

    constexpr Field(std::string_view name, std::string_view textBefore = {}, std::string_view textAfter = {})
        : key(name), before(textBefore), after(textAfter) {}
};

constexpr Field jsonOnly(std::string_view key) {
    Field field(key);
    field.inText = false;
    return field;
}

constexpr Field textOnly(std::string_view before = {}, std::string_view after = {}) {
    Field field({}, before, after);
    field.inJson = false;
    return field;
}

constexpr Field attached(Field field) {
    field.attached = true;
    return field;
}

// Where a record's line goes in the text form: a result to standard output, a problem to standard
// error after "sharedlib-probe: ".
enum class Line { result, problem };

// Whether the text form shows what a list holds.
enum class Shown { always, jsonOnly };

// A text read from a file (fileText) that is longer than this, and that the same top-level part of
// the document has already given whole, is given again in short: a table that repeats one long text
// cannot multiply the output. Texts the caller or the system gave are given whole every time.
inline constexpr std::size_t longText = 256;

class Printer {
public:
    Printer() = default;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    virtual ~Printer() = default;

    // `view` names the document's kind ("exports", "imports", "load").
    virtual void beginDocument(std::string_view view) = 0;
    virtual void endDocument() = 0;
    virtual void beginObject(std::string_view key) = 0;
    virtual void endObject() = 0;
    virtual void beginList(std::string_view key, Shown shown) = 0;
    virtual void endList() = 0;
    virtual void beginRecord(Line line) = 0;
    virtual void endRecord() = 0;

    // A text of the caller's or the system's (a path, a symbol name): in double quotes, escaped.
    virtual void text(const Field& field, std::string_view value) = 0;
    // A path as its system writes it: the text form prints it bare (no backslash doubled), in
    // quotes and escaped only where it holds what a line must not show raw, or is empty.
    virtual void path(const Field& field, std::string_view value) = 0;
    // A text read from a file (an export's name, a DLL name). It must stay valid until the top-level
    // object or list it is in ends.
    virtual void fileText(const Field& field, std::string_view value) = 0;
    // A text that stands outside quotes in the text form (a diagnosis, a kind's name).
    virtual void message(const Field& field, std::string_view value) = 0;
    virtual void number(const Field& field, std::uint64_t value) = 0;
    // A number the text form writes as 0x hex.
    virtual void hex(const Field& field, std::uint64_t value) = 0;
    virtual void address(const Field& field, const void* value) = 0;
    // The text form prints `before` only when the flag is set.
    virtual void flag(const Field& field, bool value) = 0;
    // A value the entry does not have: the text form prints `before` in its place, the JSON form
    // leaves the member out. With textOnly, a word of the line.
    virtual void absent(const Field& field) = 0;
    virtual void error(const Field& field, const storage::sharedlib::ErrorCode& value) = 0;

    // After an exception left a view unfinished: what was printed of it is not to be trusted, and
    // `what` says why, as a problem line or as a document of its own.
    virtual void abandon(std::string_view what) = 0;
};

// Scopes that end when the view leaves them; not while an exception unwinds it, when the printer
// is left to abandon().
template <void (Printer::*End)()>
class Scope {
public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
        if (std::uncaught_exceptions() == m_exceptions) {
            (m_printer.*End)();
        }
    }

protected:
    explicit Scope(Printer& printer) : m_printer(printer), m_exceptions(std::uncaught_exceptions()) {}

private:
    Printer& m_printer;
    int m_exceptions;
};

class DocumentScope : public Scope<&Printer::endDocument> {
public:
    DocumentScope(Printer& printer, std::string_view view) : Scope(printer) { printer.beginDocument(view); }
};

class ObjectScope : public Scope<&Printer::endObject> {
public:
    ObjectScope(Printer& printer, std::string_view key) : Scope(printer) { printer.beginObject(key); }
};

class ListScope : public Scope<&Printer::endList> {
public:
    ListScope(Printer& printer, std::string_view key, Shown shown = Shown::always) : Scope(printer) {
        printer.beginList(key, shown);
    }
};

class RecordScope : public Scope<&Printer::endRecord> {
public:
    explicit RecordScope(Printer& printer, Line line = Line::result) : Scope(printer) { printer.beginRecord(line); }
};

} // namespace probe

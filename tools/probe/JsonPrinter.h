#pragma once

// The probe's views as one JSON document (docs/probe-json.md gives its form), written to the stream
// in pieces of 64 KiB; a view abandoned halfway still ends a well-formed document, with a member
// "unfinished" that says why. Strings and numbers are Boost.JSON's; its output then passes through
// kxunicode's jsonText escape, so a byte that is not UTF-8 reads as U+FFFD and no character that
// moves a terminal's cursor or reorders its text stands raw. A long text read from the file that the
// same top-level part has already given whole is given again as {"sameAs": "JSON Pointer"}.

#include "Printer.h"

#include <boost/json/serializer.hpp>

#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace probe {

class JsonPrinter final : public Printer {
public:
    explicit JsonPrinter(std::ostream& out) : m_out(out) {}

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

private:
    struct Frame {
        bool list = false;
        // A record that is members of the enclosing object, not an object of its own.
        bool inline_ = false;
        bool empty = true;
        std::size_t index = 0;
        // Where the frame stands in its container: its member's name, or its index in the list.
        std::string_view key;
        std::size_t position = 0;
    };

    Frame& container();
    // Writes the separator and the member's name, or counts the list's element.
    void startValue(std::string_view key);
    void open(std::string_view key, bool list, char bracket);
    void close(char bracket);
    // Appends the JSON Pointer of the value startValue(key) would start.
    void pointerTo(std::string_view key, std::string& out);
    void string(std::string_view value);
    void scalar(const boost::json::value& value);
    void serialized();
    // After each whole value or bracket: the document up to here can stand, and it is written out
    // once the buffer is large enough.
    void complete();
    void write();

    std::ostream& m_out;
    std::string m_view;
    // The part of the document not yet written, and how much of it is whole.
    std::string m_document;
    std::size_t m_complete = 0;
    bool m_completeEmpty = true;
    std::size_t m_completeIndex = 0;
    std::vector<Frame> m_frames;
    // Long file texts given whole in the current top-level part, with where; views of texts that
    // outlive the part.
    std::unordered_map<std::string_view, std::string> m_given;
    boost::json::serializer m_serializer;
    std::string m_scratch;
};

} // namespace probe

// A small streaming XML writer for the feed: declaration, indented elements,
// and text escaping that always yields well-formed UTF-8 XML 1.0.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace handler {

struct XMLAttr {
    std::string_view name;
    std::string_view value;
};

// Appends `text` escaped for XML text and attribute values: & < > " ' tab LF CR
// become character references; code points XML 1.0 forbids and bytes that are
// not valid UTF-8 become U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);

// `text` with nothing escaped but every code point XML 1.0 forbids, and every
// byte that is not valid UTF-8, made U+FFFD: what markup written by another
// library (rendered HTML) needs before it can go into a document.
[[nodiscard]] std::string XMLCharacters(std::string_view text);

// Writes into a caller-owned string, so a whole document is built in one buffer.
// Every element starts on its own line, indented two spaces per level; the root
// starts where the output stands. Element and attribute names are written as
// given and must be valid XML names.
class XMLWriter {
public:
    explicit XMLWriter(std::string& out)
        : out_(out) {}

    // `<?xml version="1.0" encoding="UTF-8"?>` and a newline.
    void Declaration();
    void StartElement(std::string_view name, std::span<const XMLAttr> attrs = {});
    // Closes the innermost open element; one without children closes on its own line.
    void EndElement(std::string_view name);
    // `<name>text</name>` on one line.
    void TextElement(std::string_view name, std::string_view text);
    // `<name attrs>text</name>` on one line.
    void TextElement(std::string_view name, std::span<const XMLAttr> attrs, std::string_view text);
    // `<name><![CDATA[text]]></name>` on one line: markup readers take as
    // it stands. A "]]>" inside is split over two sections; characters XML
    // forbids become U+FFFD.
    void CDataElement(std::string_view name, std::string_view text);
    // `<name attrs></name>`: never self-closing.
    void EmptyElement(std::string_view name, std::span<const XMLAttr> attrs = {});

private:
    void openTag(std::string_view name, std::span<const XMLAttr> attrs);
    void closeTag(std::string_view name);
    // What goes before a start tag: lineStart(), or nothing for the root.
    [[nodiscard]] std::string_view elementStart();
    // A newline and the indentation of the current depth.
    [[nodiscard]] std::string_view lineStart();

    std::string& out_;
    int depth_ = 0;
    bool open_has_children_ = false; // whether the innermost open element has a child yet
    std::string deep_line_start_;    // only for nesting deeper than any feed needs
};

} // namespace handler

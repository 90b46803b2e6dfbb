// Feeds parsed as XML, and pages as HTML, for XPath queries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// libxml2's own names for its document and XPath context types.
struct _xmlDoc;          // NOLINT(bugprone-reserved-identifier)
struct _xmlXPathContext; // NOLINT(bugprone-reserved-identifier)

namespace itest {

inline constexpr std::string_view kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";

// A parsed XML document (no network, no entity expansion) for XPath queries,
// with the prefix "itunes" bound to the iTunes podcast namespace.
class XmlDoc {
public:
    enum class Syntax { kXml, kHtml };

    explicit XmlDoc(std::string_view text, Syntax syntax = Syntax::kXml);
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    ~XmlDoc();

    [[nodiscard]] bool ok() const { return doc_ != nullptr; }

    [[nodiscard]] const std::string& error() const { return error_; }

    // The string value of every node the expression selects.
    [[nodiscard]] std::vector<std::string> texts(std::string_view xpath) const;
    // The expression's value as a string (XPath string()): the first node's text.
    [[nodiscard]] std::string text(std::string_view xpath) const;
    [[nodiscard]] int count(std::string_view xpath) const;

private:
    _xmlDoc* doc_ = nullptr;
    _xmlXPathContext* xpath_ = nullptr;
    std::string error_;
};

// Parses a feed body; a document that is not well-formed fails the test.
[[nodiscard]] std::unique_ptr<XmlDoc> ParseFeed(std::string_view body);
// Parses a page as a browser's HTML parser would (element names in lower case).
[[nodiscard]] std::unique_ptr<XmlDoc> ParsePage(std::string_view body);

} // namespace itest

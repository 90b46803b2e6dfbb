// Feeds read as XML documents and queried with XPath, through libxml2.
#include "xml_doc.hpp"

#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace itest {

// Parses the text at once and leaves the object in one of two states: doc_ and xpath_ both set, or
// both null with error_ filled. The HTML parser repairs bad markup where the XML one gives up, so
// a malformed feed normally ends in the second state and a sloppy page in the first.
XmlDoc::XmlDoc(std::string_view text, Syntax syntax) {
    // No network, no entity substitution, no DTD loading: the feed is read as a
    // player reads it, and a document that needs more is not what we write.
    doc_ = syntax == Syntax::kHtml
               ? htmlReadMemory(text.data(),
                                static_cast<int>(text.size()),
                                "page.html",
                                "UTF-8",
                                HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING)
               : xmlReadMemory(text.data(),
                               static_cast<int>(text.size()),
                               "feed.xml",
                               nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc_ == nullptr) {
        const xmlError* last = xmlGetLastError();
        error_ = last != nullptr && last->message != nullptr
                     ? "line " + std::to_string(last->line) + ": " + last->message
                     : "not well-formed";
        return;
    }
    xpath_ = xmlXPathNewContext(doc_);
    // XPath resolves prefixes through this context, not through the document's own xmlns
    // declarations. A feed that binds the same namespace to another prefix still matches, and a
    // prefix not registered here makes the expression fail.
    xmlXPathRegisterNs(xpath_,
                       reinterpret_cast<const xmlChar*>("itunes"),
                       reinterpret_cast<const xmlChar*>(std::string(kItunesNs).c_str()));
    xmlXPathRegisterNs(xpath_,
                       reinterpret_cast<const xmlChar*>("podcast"),
                       reinterpret_cast<const xmlChar*>("https://podcastindex.org/namespace/1.0"));
    xmlXPathRegisterNs(
        xpath_,
        reinterpret_cast<const xmlChar*>("content"),
        reinterpret_cast<const xmlChar*>("http://purl.org/rss/1.0/modules/content/"));
}

XmlDoc::~XmlDoc() {
    // The context points into the document, so it goes first. Both are null after a failed parse.
    if (xpath_ != nullptr) {
        xmlXPathFreeContext(xpath_);
    }
    if (doc_ != nullptr) {
        xmlFreeDoc(doc_);
    }
}

namespace {

struct XPathResultDeleter {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

using XPathResult = std::unique_ptr<xmlXPathObject, XPathResultDeleter>;

// Reports a document without a context or an expression that can't be evaluated as a non-fatal
// test failure and returns null. The callers turn that null into an empty result, and the test
// runs on.
XPathResult evaluate(xmlXPathContext* context, std::string_view xpath) {
    if (context == nullptr) {
        ADD_FAILURE() << "XPath on a document that did not parse: " << xpath;
        return nullptr;
    }
    // A string_view need not end in a null byte, which libxml2 expects of its strings.
    const std::string expression(xpath);
    XPathResult result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context));
    if (!result) {
        ADD_FAILURE() << "bad XPath expression: " << xpath;
    }
    return result;
}

// Takes ownership of a string libxml2 allocated: copies it, then releases it with libxml2's own
// xmlFree. Null becomes "".
std::string takeXmlString(xmlChar* text) {
    std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

} // namespace

std::vector<std::string> XmlDoc::texts(std::string_view xpath) const {
    std::vector<std::string> out;
    XPathResult result = evaluate(xpath_, xpath);
    // An expression that yields a string, number or boolean gives an empty list here; text() is
    // the one to ask for those.
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) {
        return out;
    }
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        out.push_back(takeXmlString(xmlNodeGetContent(result->nodesetval->nodeTab[i])));
    }
    return out;
}

std::string XmlDoc::text(std::string_view xpath) const {
    XPathResult result = evaluate(xpath_, xpath);
    return result ? takeXmlString(xmlXPathCastToString(result.get())) : std::string();
}

// Counts the nodes of a node-set only. "//item" over three items gives 3, but "count(//item)"
// yields a number and so gives 0.
int XmlDoc::count(std::string_view xpath) const {
    XPathResult result = evaluate(xpath_, xpath);
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) {
        return 0;
    }
    return result->nodesetval->nodeNr;
}

// Never returns null: after a failed parse the caller still gets the object, whose queries then
// report failures of their own.
std::unique_ptr<XmlDoc> ParseFeed(std::string_view body) {
    auto doc = std::make_unique<XmlDoc>(body);
    if (!doc->ok()) {
        ADD_FAILURE() << "the feed is not well-formed XML (" << doc->error() << "):\n"
                      << body.substr(0, 2000);
    }
    return doc;
}

std::unique_ptr<XmlDoc> ParsePage(std::string_view body) {
    auto doc = std::make_unique<XmlDoc>(body, XmlDoc::Syntax::kHtml);
    if (!doc->ok()) {
        ADD_FAILURE() << "the page could not be parsed (" << doc->error() << ")";
    }
    return doc;
}

} // namespace itest

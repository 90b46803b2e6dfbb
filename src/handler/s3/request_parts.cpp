/*
 * Builds the text pieces of S3 requests and takes the gateway's XML answers apart, with no I/O of
 * its own. Encoding and query building turn names and values into the form that SigV4 signs. For a
 * multipart upload, PlanParts cuts the file into numbered ranges, PartLedger collects an ETag
 * under each number, and its completion body lists them once all are in. The Parse functions share
 * one path: text to libxml2 tree, a check of the root's name, then child elements copied into
 * plain strings.
 */
#include "handler/s3/request_parts.hpp"

#include <algorithm>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace handler::s3 {

namespace {

// Spelled out as ASCII ranges so that the locale has no say and bytes above 0x7f always fail the
// test.
[[nodiscard]] bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Frees the whole tree, so node pointers taken from a document are good only while its XmlDoc
// lives.
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// No network access and no entity expansion: the answer is data, nothing more.
[[nodiscard]] XmlDoc parse(std::string_view xml) {
    // libxml2 takes the length as an int, which a larger size would not fit. The null returned
    // here is treated like that of a malformed document.
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
        return nullptr;
    }
    return XmlDoc(xmlReadMemory(xml.data(),
                                static_cast<int>(xml.size()),
                                "answer.xml",
                                nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// Compares the local name only; libxml2 keeps the namespace apart, so an answer with a default
// xmlns still matches. The type is tested first, since text nodes sit among the children too.
[[nodiscard]] bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// Looks at direct children only and returns the first match, so a deeper element of the same name
// isn't picked up.
[[nodiscard]] const xmlNode* child(const xmlNode* parent, std::string_view name) {
    for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if (named(node, name)) {
            return node;
        }
    }
    return nullptr;
}

// Accepts null so that child's result can be passed straight in; an absent element and an empty
// one both read as "". libxml2 hands out an allocated copy, which is released once the string
// holds it.
[[nodiscard]] std::string text(const xmlNode* node) {
    if (node == nullptr) {
        return {};
    }
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) {
        return {};
    }
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

[[nodiscard]] std::string childText(const xmlNode* parent, std::string_view name) {
    return text(child(parent, name));
}

// The root element when it is `name`, else nothing.
[[nodiscard]] const xmlNode* rootNamed(const XmlDoc& doc, std::string_view name) {
    if (!doc) {
        return nullptr;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    return root != nullptr && named(root, name) ? root : nullptr;
}

// Digits only, because stoull by itself would accept leading blanks, a sign or trailing text. With
// at most 19 digits the largest value, 9999999999999999999, still fits 64 bits, so stoull can't
// throw.
[[nodiscard]] std::optional<std::uint64_t> number(const std::string& digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(digits);
}

} // namespace

// Works byte by byte, so UTF-8 is encoded per byte: with keep_slash, "a b/é" becomes
// "a%20b/%C3%A9". SigV4 wants the hex digits in upper case.
std::string UriEncode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(c);
        } else {
            // A plain char may be negative and would then index outside the table.
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

// Encodes first and sorts after, as SigV4 orders the encoded names. For example prefix "a/b" and
// list-type "2" give "list-type=2&prefix=a%2Fb". The parameters are taken by value, so the
// caller's own stay unencoded.
std::string CanonicalQuery(QueryParams params) {
    for (auto& [name, value] : params) {
        name = UriEncode(name, false);
        value = UriEncode(value, false);
    }
    std::ranges::sort(params);
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += name;
        // Written for an empty value as well: SigV4 expects "uploads=", not "uploads".
        out.push_back('=');
        out += value;
    }
    return out;
}

bool PlainRelativePath(std::string_view path) {
    // A NUL would end the name early once it is passed on as a C string, so the path checked and
    // the path opened would differ.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2,
    // finds an empty segment and refuses. A leading slash fails the same way in the first round.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Empty means no prefix. The characters allowed are those UriEncode leaves alone when it keeps
// slashes, so a valid prefix reads the same encoded and plain.
bool ValidPrefix(std::string_view prefix) {
    return prefix.empty() || (PlainRelativePath(prefix) && std::ranges::all_of(prefix, [](char c) {
                                  return unreserved(c) || c == '/';
                              }));
}

// The preferred size is first brought within the limits, then raised only if the file would need
// too many parts. Nothing is returned when even the largest parts can't hold the file.
std::optional<std::vector<Part>> PlanParts(std::uint64_t size, std::uint64_t preferred) {
    std::uint64_t part = std::clamp(preferred, kMinPartBytes, kMaxPartBytes);
    if (size > part * kMaxParts) {
        // Rounded up, since rounding down would leave a remainder needing one part more than
        // allowed.
        part = (size + kMaxParts - 1) / kMaxParts;
        if (part > kMaxPartBytes) {
            return std::nullopt;
        }
    }
    std::vector<Part> parts;
    // An empty file is still one (empty) part: the upload must have one.
    const std::uint64_t count = size == 0 ? 1 : (size + part - 1) / part;
    parts.reserve(count);
    // Parts are numbered from 1, lie end to end, and the last takes what remains: 40 MiB in parts
    // of 16 MiB gives offsets 0, 16 and 32 MiB with lengths 16, 16 and 8.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = i * part;
        parts.push_back(Part{.number = static_cast<std::uint32_t>(i + 1),
                             .offset = offset,
                             .length = std::min(part, size - offset)});
    }
    return parts;
}

// Calls may come in any order. A number outside the plan is ignored, a repeated one replaces the
// earlier ETag, and an empty ETag leaves the part counted as not done.
void PartLedger::Done(std::uint32_t number, std::string etag) {
    if (number >= 1 && number <= etags_.size()) {
        etags_[number - 1] = std::move(etag);
    }
}

// The first test matters: none_of is true for an empty range, so a ledger without parts would
// otherwise pass as complete.
bool PartLedger::Complete() const {
    return !etags_.empty() && std::ranges::none_of(etags_, &std::string::empty);
}

// Lists parts in ascending number, as S3 requires, whatever order they finished in. It doesn't
// test Complete itself; a part not yet done would be written with an empty ETag.
std::string PartLedger::CompletionBody() const {
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags_.size(); ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>";
        // ETags are quoted hex digits; anything else would break the document.
        for (char c : etags_[i]) {
            if (c == '&') {
                body += "&amp;";
            } else if (c == '<') {
                body += "&lt;";
            } else {
                body.push_back(c);
            }
        }
        body += "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

// An unreadable document, another root element and a missing or empty id all end in the same
// error.
Result<std::string> ParseUploadId(std::string_view xml) {
    const XmlDoc doc = parse(xml);
    const xmlNode* root = rootNamed(doc, "InitiateMultipartUploadResult");
    std::string id = root != nullptr ? childText(root, "UploadId") : std::string();
    if (id.empty()) {
        return Fail("the gateway's answer to starting an upload has no UploadId");
    }
    return id;
}

Result<ListedPage> ParseListing(std::string_view xml) {
    const XmlDoc doc = parse(xml);
    const xmlNode* root = rootNamed(doc, "ListBucketResult");
    if (root == nullptr) {
        return Fail("the gateway's answer to a listing is not a ListBucketResult");
    }
    ListedPage page;
    for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (!named(node, "Contents")) {
            continue;
        }
        std::optional<std::uint64_t> size = number(childText(node, "Size"));
        std::string key = childText(node, "Key");
        // One unusable entry fails the whole page, so the caller never takes a partial listing for
        // a full one.
        if (!size || key.empty()) {
            return Fail("the gateway listed an object without a key or size");
        }
        page.objects.push_back(
            ListedObject{.key = std::move(key), .size = *size, .etag = childText(node, "ETag")});
    }
    // An empty next_token marks the last page, so a truncated page without a token has to be an
    // error; returned as it is, it would look like the end of the listing.
    if (childText(root, "IsTruncated") == "true") {
        page.next_token = childText(root, "NextContinuationToken");
        if (page.next_token.empty()) {
            return Fail("the gateway cut a listing short without saying where it goes on");
        }
    }
    return page;
}

Result<PendingPage> ParsePendingUploads(std::string_view xml) {
    const XmlDoc doc = parse(xml);
    const xmlNode* root = rootNamed(doc, "ListMultipartUploadsResult");
    if (root == nullptr) {
        return Fail("the gateway's answer to listing uploads is not a ListMultipartUploadsResult");
    }
    PendingPage page;
    for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (!named(node, "Upload")) {
            continue;
        }
        PendingUpload upload{.key = childText(node, "Key"),
                             .upload_id = childText(node, "UploadId")};
        if (upload.key.empty() || upload.upload_id.empty()) {
            return Fail("the gateway listed an upload without a key or id");
        }
        page.uploads.push_back(std::move(upload));
    }
    // The position here is a pair, as one key can have several uploads open. Only the key marker
    // is required; the id marker may stay empty.
    if (childText(root, "IsTruncated") == "true") {
        page.next_key_marker = childText(root, "NextKeyMarker");
        page.next_upload_id_marker = childText(root, "NextUploadIdMarker");
        if (page.next_key_marker.empty()) {
            return Fail(
                "the gateway cut a listing of uploads short without saying where it goes on");
        }
    }
    return page;
}

// Nothing means the text is no Error document; an Error without a Code gives an empty string
// instead.
std::optional<std::string> ParseErrorCode(std::string_view xml) {
    const XmlDoc doc = parse(xml);
    const xmlNode* root = rootNamed(doc, "Error");
    if (root == nullptr) {
        return std::nullopt;
    }
    return childText(root, "Code");
}

std::string TrimHeaderValue(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: for two blanks, "ab" and a line end, first is 2
    // and last is 3, so two characters are kept.
    const auto last = value.find_last_not_of(" \t\r\n");
    return std::string(value.substr(first, last - first + 1));
}

} // namespace handler::s3

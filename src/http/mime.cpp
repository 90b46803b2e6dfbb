// Content types: by file extension (a built-in table, then the system's
// mime.types files) and by sniffing the first bytes of the content.
#include "http/file_server.hpp"
#include "http/media_type.hpp"
#include "http/mime_internal.hpp"
#include "http/text.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace http {

namespace mime {

namespace {

// Types a podcast host and its pages must get right whatever the system's
// files say; they win over the system tables.
const TypeTable& builtinTypes() {
    // Built on the first call and not changed after, so the returned reference stays valid and
    // threads can share it. Keys must be lower case and start with a dot, because TypeByExtension
    // lowers the extension before it looks it up: a ".MP3" key would never be found.
    static const TypeTable kTable = {
        {".aac", "audio/aac"},
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".flac", "audio/flac"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m4a", "audio/mp4"},
        {".m4b", "audio/mp4"},
        {".m4v", "video/mp4"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".ogv", "video/ogg"},
        {".opus", "audio/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".rss", "application/rss+xml"},
        {".svg", "image/svg+xml"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".weba", "audio/webm"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    return kTable;
}

// Order matters: AddMimeTypes keeps the entry that is already there, so when two files give the
// same extension different types, the earlier file wins.
constexpr std::array<const char*, 3> kSystemTypeFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"};

// '\n' is not listed because AddMimeTypes has already cut the text into lines. '\r' is, so a file
// with CRLF line ends doesn't leave a '\r' on the last extension of each line.
bool isFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into `line`, so they last only as long as the text behind it. Runs of spaces
// produce no empty fields, and a blank line gives an empty vector.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isFieldSpace(line[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && !isFieldSpace(line[i])) {
            ++i;
        }
        // Trailing spaces bring the loop here with nothing collected; without this check they
        // would add an empty field.
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// A type that ParseMediaType rejects counts as having no charset.
bool hasCharset(std::string_view type) {
    auto media = ParseMediaType(type);
    return media && media->parameter("charset") != nullptr;
}

// A file that can't be opened gives an empty string, which AddMimeTypes reads as no entries, so a
// system without one of the files needs no special case.
std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Read once, on first use, by whichever thread gets there first; read-only after.
const TypeTable& systemTypes() {
    static const TypeTable kTable = [] {
        TypeTable loaded;
        for (const char* path : kSystemTypeFiles) {
            AddMimeTypes(readWholeFile(path), loaded);
        }
        return loaded;
    }();
    return kTable;
}

} // namespace

// Takes one line at a time off the front of `text`. The first field is the type and the others are
// extensions: "audio/mpeg mp3 MPGA # note" adds ".mp3" and ".mpga", both as audio/mpeg.
void AddMimeTypes(std::string_view text, TypeTable& table) {
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a line break has to end the loop explicitly: npos + 1 wraps to 0, so
        // substr would return the same text again and the loop would never finish.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        auto fields = splitFields(line);
        // Skips blank lines, comment lines and types listed without an extension.
        if (fields.size() < 2 || fields[0].starts_with('#')) {
            continue;
        }
        std::string type(fields[0]);
        // The lowered copy serves only this test; the type is stored in the case the file gives
        // it.
        if (LowerAscii(type).starts_with("text/") && !hasCharset(type)) {
            type += "; charset=utf-8";
        }
        // A field that starts with '#' begins a trailing comment, so it and everything after it on
        // the line are ignored.
        for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
            std::string ext = ".";
            ext += LowerAscii(fields[i]);
            table.try_emplace(std::move(ext), type);
        }
    }
}

} // namespace mime

// Only the last path segment is searched, so the dot in "v1.2/readme" is not taken for an
// extension. The last dot counts: "a.tar.gz" is looked up as ".gz" and gives application/gzip. An
// empty result means the type is unknown.
std::string TypeByExtension(std::string_view filename) {
    auto slash = filename.rfind('/');
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext = LowerAscii(base.substr(dot));
    // The list calls both functions before the loop starts, so the first name with a dot loads the
    // system files even when the built-in table has the answer.
    for (const mime::TypeTable* table : {&mime::builtinTypes(), &mime::systemTypes()}) {
        if (auto it = table->find(ext); it != table->end()) {
            return it->second;
        }
    }
    return {};
}

// --- sniffing ---

namespace {

// Bytes past this length never affect the result, so a caller gains nothing by passing more.
constexpr std::size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that end an HTML tag name.
bool isTagTerminator(unsigned char c) {
    return c == ' ' || c == '>';
}

// A case-insensitive HTML tag name at the first non-space byte, followed by a
// tag-terminating byte.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
    // The extra byte is the terminator: data that stops right after the tag name does not match.
    if (data.size() < tag.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto want = static_cast<unsigned char>(tag[i]);
        auto have = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
        // letter, so '<', '!', '1' and the space must match exactly, and tags must be written in
        // upper case.
        if (want >= 'A' && want <= 'Z') {
            have &= 0xDF;
        }
        if (want != have) {
            return false;
        }
    }
    return isTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// Each byte of data, masked, must equal the pattern byte.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    // The mask must be at least as long as the pattern, and a pattern byte under a zero mask must
    // itself be zero or nothing can match. Masked-out bytes must still be present: a two-byte mark
    // with a four-byte pattern needs four bytes of data.
    if (data.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
        if (masked != static_cast<unsigned char>(pattern[i])) {
            return false;
        }
    }
    return true;
}

// Needs at least four bytes. The cast through unsigned char stops a byte such as 0x80 from being
// sign-extended over the higher bytes.
std::uint32_t bigEndian32(std::string_view d) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// An ISO base media "ftyp" box naming an mp4 brand (major or compatible).
bool matchesMp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    std::uint32_t box_size = bigEndian32(data);
    // The whole box must lie within the sniffed bytes. Together with the multiple of four, this
    // keeps every substr in the loop in range. A 24-byte box has its brands read at 8, 16 and 20.
    if (data.size() < box_size || box_size % 4 != 0 || data.substr(4, 4) != "ftyp") {
        return false;
    }
    for (std::size_t at = 8; at < box_size; at += 4) {
        // The four bytes after the major brand are its version, not a brand.
        if (at != 12 && data.substr(at, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Text unless a byte appears that no text format uses.
bool looksLikeText(std::string_view data) {
    // Tab, line feed, form feed, carriage return, escape (0x1B) and everything from 0x20 up pass,
    // including bytes of 0x80 and above. Empty data counts as text.
    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
            return false;
        }
    }
    return true;
}

// The prefix is a string_view because some signatures contain zero bytes, where a C string would
// end.
struct ExactSignature {
    std::string_view prefix;
    const char* type;
};

// Pattern and mask must have the same length; matchesMasked checks the data's length against the
// pattern only.
struct MaskedSignature {
    std::string_view pattern;
    std::string_view mask;
    const char* type;
};

using namespace std::string_view_literals;

// matchesHtmlTag wants a terminator after the name, so "<B" does not match "<BODY" and the order
// here doesn't affect the result.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Checked in this order after the HTML tags and "<?xml"; the order matters
// where signatures overlap (the RIFF family, the byte-order marks).
constexpr std::array<MaskedSignature, 13> kMaskedSignatures = {{
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
}};

// The zero mask bytes skip the four bytes between the container's name and its form. "AIFF" and
// "AVI " are separate literals because 'A' is a hex digit and would be read as part of the "\x00"
// before it; "WAVE" has no such problem.
constexpr std::array<MaskedSignature, 7> kMediaSignatures = {{
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
}};

constexpr std::string_view kWebmPrefix = "\x1A\x45\xDF\xA3"sv;

// The sv suffix matters: as a plain C string the first entry would be empty, and starts_with would
// then accept any input.
constexpr std::array<ExactSignature, 10> kFontAndArchiveSignatures = {{
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
}};

// Embedded OpenType: 34 bytes of anything, then "LP".
bool matchesEmbeddedOpenType(std::string_view data) {
    // The size test must come first, since substr throws when its start lies beyond the end.
    return data.size() >= 36 && data.substr(34, 2) == "LP";
}

// Expects leading whitespace to be removed already. Unlike the HTML tags, "<?xml" is matched in
// lower case only and needs no terminator. Nullptr lets the caller go on to the next test.
const char* sniffMarkup(std::string_view from_text) {
    for (std::string_view tag : kHtmlTags) {
        if (matchesHtmlTag(from_text, tag)) {
            return "text/html; charset=utf-8";
        }
    }
    if (from_text.starts_with("<?xml")) {
        return "text/xml; charset=utf-8";
    }
    return nullptr;
}

// Takes the data with its leading whitespace, because signatures count from the very first byte.
// The first match wins.
const char* sniffBinary(std::string_view data) {
    for (const auto& sig : kMaskedSignatures) {
        if (matchesMasked(data, sig.pattern, sig.mask)) {
            return sig.type;
        }
    }
    for (const auto& sig : kMediaSignatures) {
        if (matchesMasked(data, sig.pattern, sig.mask)) {
            return sig.type;
        }
    }
    if (matchesMp4(data)) {
        return "video/mp4";
    }
    if (data.starts_with(kWebmPrefix)) {
        return "video/webm";
    }
    if (matchesEmbeddedOpenType(data)) {
        return "application/vnd.ms-fontobject";
    }
    for (const auto& sig : kFontAndArchiveSignatures) {
        if (data.starts_with(sig.prefix)) {
            return sig.type;
        }
    }
    return nullptr;
}

} // namespace

// Goes from specific to general: markup, then binary signatures, then plain text. The text test
// has to come last, or a PDF whose first bytes are all printable would be reported as text/plain.
std::string DetectContentType(std::string_view head) {
    std::string_view data = head.substr(0, kSniffLength);
    std::size_t first_text = 0;
    while (first_text < data.size() && isWhitespace(static_cast<unsigned char>(data[first_text]))) {
        ++first_text;
    }
    std::string_view from_text = data.substr(first_text);
    if (const char* type = sniffMarkup(from_text)) {
        return type;
    }
    if (const char* type = sniffBinary(data)) {
        return type;
    }
    // The skipped whitespace is all text, so testing the remainder is enough. Empty or
    // all-whitespace content ends here as text/plain.
    if (looksLikeText(from_text)) {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

} // namespace http

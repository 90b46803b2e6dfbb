/*
 * Checks the three ways a content type is found: from a file name's extension, from a system-style
 * list of types, and from the first bytes of the data. The extension and sniffing tests run a
 * table of inputs against the exact string expected, charset included. The list test instead
 * parses a small text into an empty table and then looks at single entries, so it does not depend
 * on what the machine has installed.
 */
#include "http/file_server.hpp"
#include "http/mime_internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(TypeByExtension, BuiltinTable) {
    // Letter case in the extension makes no difference, and a dot in a directory name does not
    // count as one. A name without a known extension gives an empty string, not a fallback type.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"auth.css", "text/css; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"page.HTM", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"episode.mp3", "audio/mpeg"},
        {"EPISODE.MP3", "audio/mpeg"},
        {"episode.m4a", "audio/mp4"},
        {"episode.ogg", "audio/ogg"},
        {"episode.opus", "audio/ogg"},
        {"cover.jpg", "image/jpeg"},
        {"cover.JPEG", "image/jpeg"},
        {"cover.png", "image/png"},
        {"cover.webp", "image/webp"},
        {"logo.svg", "image/svg+xml"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"feed.xml", "text/xml; charset=utf-8"},
        {"audio/1783502400123456789_pilot.mp3", "audio/mpeg"},
        // The extension is the last one only.
        {"show.tar.gz", "application/gzip"},
        {"README", ""},
        {"dir.mp3/README", ""},
        {"", ""},
        {"name.no-such-extension-anywhere", ""},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(http::TypeByExtension(name), want) << name;
    }
}

TEST(AddMimeTypes, ReadsSystemFileFormat) {
    http::mime::TypeTable table;
    // The sample covers a comment line, a trailing comment, upper case, a CRLF ending, a type with
    // its own charset, a type without extensions, a blank line and an extension listed twice.
    http::mime::AddMimeTypes("# a comment line\n"
                             "application/x-thing\tthg  THX # trailing comment ext\n"
                             "text/x-notes notes\r\n"
                             "text/x-coded;charset=latin1 cdd\n"
                             "application/no-extensions\n"
                             "   \n"
                             "application/x-late thg\n",
                             table);
    // The last line of the sample lists thg again under application/x-late, so this also shows
    // that the first entry is kept.
    EXPECT_EQ(table[".thg"], "application/x-thing");
    EXPECT_EQ(table[".thx"], "application/x-thing");
    EXPECT_FALSE(table.contains(".comment"));
    EXPECT_FALSE(table.contains(".ext"));
    // A text type without a charset gains utf-8, and the carriage return of its CRLF ending does
    // not become part of the extension.
    EXPECT_EQ(table[".notes"], "text/x-notes; charset=utf-8");
    // A charset that the list already gives is left exactly as written, without a second one
    // added.
    EXPECT_EQ(table[".cdd"], "text/x-coded;charset=latin1");
    EXPECT_FALSE(table.contains(".no-extensions"));
}

struct SniffCase {
    // This is a std::string so that zero bytes survive, which is why binary rows carry the s
    // suffix.
    std::string data;
    const char* want;
};

TEST(DetectContentType, Table) {
    // Some literals are split after a hex escape because the escape would swallow a following hex
    // digit: \x00 followed by "asm" would be read as \x00a and "sm". In the first mp4 row the box
    // claims 0x18, or 24 bytes, and 24 are there; the row that fails claims 64 and has 16.
    const std::vector<SniffCase> cases = {
        {"", "text/plain; charset=utf-8"},
        {"Hello, world.\n", "text/plain; charset=utf-8"},
        {"\x01\x02\x03 binary", "application/octet-stream"},
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"  \n<HtMl><body>", "text/html; charset=utf-8"},
        {"<p>text</p>", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        // A tag name must end at a space or ">".
        {"<pre>x</pre>", "text/plain; charset=utf-8"},
        {"\n<?xml version=\"1.0\"?><rss/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFE h"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"BM\x36\x00\x00\x00"s, "image/bmp"},
        {"GIF89a....", "image/gif"},
        {"GIF87a....", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
        {"OggS\x00\x02\x00\x00"s, "application/ogg"},
        {"RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
        {"RIFF\x24\x08\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"FORM\x00\x00\x00\x00"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00"
         "isommp42"s,
         "video/mp4"},
        // The box must be as long as it says.
        {"\x00\x00\x00\x40"
         "ftypmp42\x00\x00\x00\x00"s,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
        {"wOFF\x00\x01\x00\x00"s, "font/woff"},
        {"wOF2\x00\x01\x00\x00"s, "font/woff2"},
        {"OTTO\x00\x0A"s, "font/otf"},
        {"\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
        {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"Rar!\x1A\x07\x00\x00"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the control and zero bytes, so a failing binary row can still be
        // read in the output.
        EXPECT_EQ(http::DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
    }
}

TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
    // The control byte sits at index 512 in the first check, just outside the window, and at index
    // 511 in the second, the last byte looked at.
    std::string text(512, 'a');
    EXPECT_EQ(http::DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
    EXPECT_EQ(http::DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

} // namespace

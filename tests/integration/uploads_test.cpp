// Stored media as players and browsers fetch it: types, ranges, conditional
// requests, listings, and paths that must never leave the upload tree.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

namespace itest {
namespace {

// Checks over HTTP how the server answers requests for files below /uploads/. Tests put files
// straight on disk with store(), which returns the matching URL, then send requests and compare
// status, headers and body with the bytes they wrote. GoogleTest builds a new fixture object for
// each test, so server_ is not shared between them. Order matters: a file must be stored before it
// is requested, and lastModified() reads the time from disk, so a value taken before a rewrite is
// out of date.
class UploadsTest : public ::testing::Test {
protected:
    // Stores a file as the episode form would have, and returns its address.
    std::string store(std::string_view path, std::string_view bytes) {
        // The path must be relative, since joining an absolute path would replace upload_dir()
        // altogether. It also goes into the URL unescaped, so it must need no percent-encoding.
        WriteFile(server_.upload_dir() / path, bytes);
        return "/uploads/" + std::string(path);
    }

    Response get(std::string_view target, Headers headers = {}) {
        return server_.get(target, std::move(headers));
    }

    std::string lastModified(std::string_view path) {
        const auto time = std::filesystem::last_write_time(server_.upload_dir() / path);
        // The file clock may have another epoch and a finer tick than the system clock, so the
        // time is converted first and then cast to the system clock's duration.
        return HttpDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(time)));
    }

    EchomillServer server_;
};

TEST_F(UploadsTest, AStoredEpisodeIsServedToAnyone) {
    const std::string audio = RandomBytes(10000, 7);
    const std::string target = store("audio/1783502400123456789_pilot.mp3", audio);
    const Response response = get(target);
    ASSERT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.body, audio);
    EXPECT_EQ(response.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(response.header("Content-Length"), "10000");
    EXPECT_EQ(response.header("Last-Modified"),
              lastModified("audio/1783502400123456789_pilot.mp3"));
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    // Opened directly it plays: a sandbox would give it an origin its own
    // player may not read from. Players on other sites may read it too.
    EXPECT_EQ(response.header("Content-Security-Policy"), "");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");

    // Players add cache-busting queries; the query plays no part.
    EXPECT_EQ(get(target + "?t=123&fresh").body, audio);

    // HEAD must announce the length a GET would deliver while sending no body.
    const Response head = server_.head(target);
    EXPECT_EQ(head.status, 200) << head;
    EXPECT_EQ(head.header("Content-Length"), "10000");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(UploadsTest, TheTypeComesFromTheExtensionOrTheContent) {
    // These eight bytes are the PNG signature, enough for content sniffing to recognise an image
    // whatever bytes follow. The length is passed explicitly, so no terminator has to mark the
    // end.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes(100);

    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
        bool sandboxed; // what could run as a document never runs in our origin
    };

    // SVG is an image type, but opened directly it is a document whose script can run, which is
    // why it is expected in the sandboxed group.
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    // The same PNG bytes appear under three names. As b.png they are image/png without a sandbox;
    // as e.qqq the extension says nothing, so the content decides and the sandbox is added; as
    // e.bin the answer stays application/octet-stream, so the content did not decide.
    const std::vector<Case> cases = {
        {"audio/a.mp3", RandomBytes(64), "audio/mpeg", false},
        {"audio/a.m4a", RandomBytes(64), "audio/mp4", false},
        {"audio/v.mp4", RandomBytes(64), "video/mp4", false},
        {"images/b.png", png, "image/png", false},
        {"images/c.jpg", "\xFF\xD8\xFF\xE0 jpeg", "image/jpeg", false},
        {"images/d.gif", "GIF89a....", "image/gif", false},
        // Sniffed types are not trusted to be harmless.
        {"audio/e.qqq", png, "image/png", true},
        {"audio/e.bin", png, "application/octet-stream", true},
        {"audio/readme", "just some words\n", "text/plain; charset=utf-8", true},
        // Uploaded HTML, SVG and XML are served as such only inside a sandbox.
        {"images/f.html",
         "<html><script>alert(1)</script></html>",
         "text/html; charset=utf-8",
         true},
        {"images/g.svg", svg, "image/svg+xml", true},
        {"images/h.xml", "<a/>", "text/xml; charset=utf-8", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Response response = get(store(c.path, c.bytes));
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Type"), c.type);
        EXPECT_EQ(response.header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "");
        // nosniff goes together with the sandbox: a response has both headers or neither.
        EXPECT_EQ(response.header("X-Content-Type-Options"), c.sandboxed ? "nosniff" : "");
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(response.body, c.bytes);
    }
}

TEST_F(UploadsTest, APlayerFetchesByteRanges) {
    // With 10001 bytes the last valid offset is 10000, which makes an off-by-one in the range
    // arithmetic visible.
    const std::string audio = RandomBytes(10001, 3);
    const std::string target = store("audio/ranged.mp3", audio);

    struct Case {
        std::string range;
        std::size_t first;
        std::size_t last;
    };

    // An open end runs to the last byte, and an end past the file is cut back to it, so 9000-99999
    // becomes 9000-10000. A suffix counts from the end: -100 starts at 10001 - 100 = 9901.
    const std::vector<Case> cases = {
        {"bytes=5000-", 5000, 10000},
        {"bytes=5000-10000", 5000, 10000},
        {"bytes=0-0", 0, 0},
        {"bytes=-100", 9901, 10000},
        {"bytes=9000-99999", 9000, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const Response response = get(target, {{"Range", c.range}});
        EXPECT_EQ(response.status, 206) << response;
        // Both ends of a byte range are inclusive, hence the + 1: 0-0 is one byte and 5000-10000
        // is 5001 bytes.
        EXPECT_EQ(response.body, audio.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(response.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/10001");
        EXPECT_EQ(response.header("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(response.header("Content-Type"), "audio/mpeg");
    }
}

TEST_F(UploadsTest, TwoRangesComeAsMultipartByteranges) {
    const std::string audio = RandomBytes(2000, 5);
    const Response response =
        get(store("audio/two.mp3", audio), {{"Range", "bytes=0-299,1000-1299"}});
    ASSERT_EQ(response.status, 206) << response;
    std::smatch match;
    // The match results point into the searched string, so it has to be a named variable that
    // outlives them, not a temporary.
    const std::string type = response.header("Content-Type");
    ASSERT_TRUE(std::regex_match(type, match, std::regex("multipart/byteranges; boundary=(.+)")))
        << type;
    const std::string boundary = match[1].str();

    // Each part: its own Content-Type and Content-Range, then exactly its bytes.
    std::vector<std::pair<std::string, std::string>> parts; // Content-Range, bytes
    std::size_t at = 0;
    const std::string delimiter = "--" + boundary;
    // Each round starts at or before a delimiter and either stores one part or meets the closing
    // delimiter and stops.
    while ((at = response.body.find(delimiter, at)) != std::string::npos) {
        at += delimiter.size();
        // The boundary followed by two more dashes closes the whole body; no part comes after it.
        if (response.body.compare(at, 2, "--") == 0) {
            break;
        }
        // A blank line ends the part's headers, so the data begins four bytes after head_end.
        const auto head_end = response.body.find("\r\n\r\n", at);
        ASSERT_NE(head_end, std::string::npos);
        const std::string head = response.body.substr(at, head_end - at);
        std::smatch range;
        ASSERT_TRUE(
            std::regex_search(head, range, std::regex(R"(Content-Range: (bytes \d+-\d+/\d+))")));
        EXPECT_NE(head.find("Content-Type: audio/mpeg"), std::string::npos) << head;
        // The line break before a delimiter belongs to the delimiter, not to the data. Searching
        // for both together keeps those two bytes out of the part.
        const auto next = response.body.find("\r\n" + delimiter, head_end + 4);
        ASSERT_NE(next, std::string::npos);
        parts.emplace_back(range[1].str(), response.body.substr(head_end + 4, next - head_end - 4));
        // This is the position of the line break before the next delimiter, so the next search
        // finds that delimiter and does not skip it.
        at = next;
    }
    // Must stop the test on a wrong count, because the lines below index both parts.
    ASSERT_EQ(parts.size(), 2U) << response;
    EXPECT_EQ(parts[0].first, "bytes 0-299/2000");
    EXPECT_EQ(parts[0].second, audio.substr(0, 300));
    EXPECT_EQ(parts[1].first, "bytes 1000-1299/2000");
    EXPECT_EQ(parts[1].second, audio.substr(1000, 300));
}

TEST_F(UploadsTest, ARangeBeyondTheFileIsUnsatisfiable) {
    const std::string target = store("audio/short.mp3", "0123456789");
    // Offsets in this file run from 0 to 9, so 10 is the first start that cannot be satisfied.
    for (const char* range : {"bytes=10-", "bytes=100-200"}) {
        SCOPED_TRACE(range);
        const Response response = get(target, {{"Range", range}});
        EXPECT_EQ(response.status, 416) << response;
        // The star stands for the missing range, and the number tells the client the real length
        // so that it can ask again.
        EXPECT_EQ(response.header("Content-Range"), "bytes */10");
    }
}

TEST_F(UploadsTest, ConditionalRequestsFollowTheFileTime) {
    const std::string audio = RandomBytes(4000, 9);
    const std::string target = store("audio/cond.mp3", audio);
    const std::string modified = lastModified("audio/cond.mp3");
    const std::string long_ago = "Mon, 01 Jan 2001 00:00:00 GMT";

    // An HTTP date holds whole seconds, so a file whose time has a fraction must still count as
    // unmodified when its own date comes back.
    const Response fresh = get(target, {{"If-Modified-Since", modified}});
    EXPECT_EQ(fresh.status, 304) << fresh;
    EXPECT_TRUE(fresh.body.empty());

    const Response stale = get(target, {{"If-Modified-Since", long_ago}});
    EXPECT_EQ(stale.status, 200) << stale;
    EXPECT_EQ(stale.body, audio);

    // The file changed after the given date, so the condition fails and the request is refused
    // instead of answered with the file.
    const Response precondition = get(target, {{"If-Unmodified-Since", long_ago}});
    EXPECT_EQ(precondition.status, 412) << precondition;

    // A range from an older copy would splice two versions: the whole file instead.
    const Response changed = get(target, {{"Range", "bytes=2000-"}, {"If-Range", long_ago}});
    EXPECT_EQ(changed.status, 200) << changed;
    EXPECT_EQ(changed.body, audio);
    // Here the date still matches, so the range is honoured: bytes 2000 to 3999 of 4000.
    const Response same = get(target, {{"Range", "bytes=2000-"}, {"If-Range", modified}});
    EXPECT_EQ(same.status, 206) << same;
    EXPECT_EQ(same.body, audio.substr(2000));
}

TEST_F(UploadsTest, BadPathsAreRefused) {
    store("audio/ok.mp3", "fine");
    // Two dots are refused even inside a name such as a..b.mp3, where they climb nowhere. The last
    // target names an existing file up to its zero byte; code that stopped reading there would
    // serve ok.mp3 for a name ending in .png.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/uploads/a..b.mp3", 400},
        {"/uploads/audio/..hidden", 400},
        {"/uploads/%00", 400},
        {"/uploads/audio/ok.mp3%00.png", 400},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        const Response response = get(target);
        EXPECT_EQ(response.status, status) << response;
        // For the targets with a zero byte the status alone is fixed, not the wording of the
        // refusal.
        if (target != "/uploads/%00" && target != "/uploads/audio/ok.mp3%00.png") {
            EXPECT_EQ(response.body, "invalid path\n");
        }
    }
}

TEST_F(UploadsTest, NothingOutsideTheUploadTreeIsEverServed) {
    const std::string secret = "the database and its neighbours stay private";
    WriteFile(server_.dir() / "secret.txt", secret);
    // Puts a real audio directory on disk, so the targets that climb out of it start from a place
    // that exists.
    store("audio/ok.mp3", "fine");
    // The same escape is spelled many ways: plain dots, percent-encoded dots in both cases,
    // encoded slashes, doubled slashes, a backslash, and absolute paths after the prefix. Each
    // spelling may be decoded or cleaned at a different step, so each needs its own request.
    for (const char* target : {"/uploads/audio/%2e%2e",
                               "/uploads/../secret.txt",
                               "/uploads/%2e%2e/secret.txt",
                               "/uploads/..%2fsecret.txt",
                               "/uploads/audio/..%2f..%2fsecret.txt",
                               "/uploads/%2e%2e%2fsecret.txt",
                               "/uploads//../secret.txt",
                               "/uploads/audio/%2E%2E/%2E%2E/secret.txt",
                               "/uploads/..\\secret.txt",
                               "/uploads/%2fetc%2fpasswd",
                               "/uploads//etc/passwd"}) {
        SCOPED_TRACE(target);
        // A new browser for each target keeps the redirects and state of one request out of the
        // next.
        Browser browser(server_);
        browser.follow_redirects = true;
        const Response response = browser.get(target);
        EXPECT_EQ(response.body.find(secret), std::string::npos) << response;
        // A normal /etc/passwd contains this text, so finding it would mean the system file was
        // served.
        EXPECT_EQ(response.body.find("root:"), std::string::npos) << response;
        // Cleaning may send the path out of the tree to a guarded page; that is
        // fine, a file answer from inside the tree is not.
        const auto& hops = browser.last_redirects();
        // The last hop is where the final answer came from. Without hops the answer came from the
        // requested address itself, so a 200 then fails the check below.
        const bool left_tree = !hops.empty() && !hops.back().starts_with("/uploads/");
        EXPECT_TRUE(response.status != 200 || left_tree) << response;
    }
}

// Listings would show every stored name, episodes not yet public included.
TEST_F(UploadsTest, DirectoriesAreNeitherListedNorIndexed) {
    store("audio/1_first.mp3", "one");
    // An index file is the usual way for a directory address to turn into a page. The directory
    // must answer 404 despite it, while the file remains available under its full name.
    store("images/index.html", "<p>index</p>");
    for (const char* target :
         {"/uploads/", "/uploads/audio", "/uploads/audio/", "/uploads/images/"}) {
        SCOPED_TRACE(target);
        const Response response = get(target);
        EXPECT_EQ(response.status, 404) << response;
        EXPECT_EQ(response.body.find("1_first"), std::string::npos) << response;
    }
    EXPECT_EQ(get("/uploads/images/index.html").body, "<p>index</p>");
}

// Whoever can write into the tree (a restored backup, a careless script) must
// not be able to publish the rest of the machine through it.
TEST_F(UploadsTest, ASymlinkInTheTreeIsNeverFollowed) {
    const std::string secret = "outside the tree";
    WriteFile(server_.dir() / "secret.txt", secret);
    store("audio/real.mp3", "real");
    const auto root = server_.upload_dir();
    std::filesystem::create_symlink(server_.dir() / "secret.txt", root / "audio/link.mp3");
    // A relative link resolves from its own directory, so this one leads to audio/real.mp3 inside
    // the tree. It must still give 404: links are refused for being links, not for where they
    // lead.
    std::filesystem::create_symlink("real.mp3", root / "audio/alias.mp3");
    // Here the link is a directory in the middle of the requested path, so checking the last
    // component alone would not be enough.
    std::filesystem::create_directory_symlink(server_.dir(), root / "audio/dir");
    std::filesystem::create_directory_symlink("/etc", root / "etc");
    for (const char* target : {"/uploads/audio/link.mp3",
                               "/uploads/audio/alias.mp3",
                               "/uploads/audio/dir/secret.txt",
                               "/uploads/audio/dir/",
                               "/uploads/etc/passwd",
                               "/uploads/etc/"}) {
        SCOPED_TRACE(target);
        const Response response = get(target);
        EXPECT_EQ(response.status, 404) << response;
        EXPECT_EQ(response.body.find(secret), std::string::npos);
        EXPECT_EQ(response.body.find("root:"), std::string::npos);
    }
    // The regular file is still served, so the 404s above come from the links and not from a
    // broken directory.
    EXPECT_EQ(get("/uploads/audio/real.mp3").body, "real");
}

TEST_F(UploadsTest, CachesMayKeepMediaAndRevalidateWithTheEntityTag) {
    const std::string target = store("audio/1783502400123456789_pilot.mp3", "audio bytes");
    const std::string cover = store("images/podcast1.png", "cover bytes");
    const Response first = get(target);
    ASSERT_EQ(first.status, 200) << first;
    // 31536000 seconds is 365 days. The cover gets 300 seconds and must be revalidated, since its
    // content can change under the same name, as it does further down.
    EXPECT_EQ(first.header("Cache-Control"), "public, max-age=31536000, immutable");
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(get(cover).header("Cache-Control"), "public, max-age=300, must-revalidate");

    const Response again = get(target, {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304) << again;
    EXPECT_EQ(again.header("ETag"), etag);
    EXPECT_EQ(again.body, "");
    const Response failed = get(target, {{"If-Match", "\"other\""}});
    EXPECT_EQ(failed.status, 412) << failed;
    // A refusal must not carry the long lifetime of the media, or caches could keep the error for
    // a year.
    EXPECT_EQ(failed.header("Cache-Control"), "");
    const Response part = get(target, {{"Range", "bytes=0-4"}, {"If-Range", etag}});
    EXPECT_EQ(part.status, 206) << part;
    EXPECT_EQ(part.body, "audio");

    // Rewritten in place (a restore, an operator's fix): a new tag, a full answer.
    WriteFile(server_.upload_dir() / "images/podcast1.png", "new cover bytes");
    const std::string cover_tag = get(cover).header("ETag");
    // Both rewrites may fall within the same second, where an HTTP date could not tell them apart;
    // the entity tag has to.
    WriteFile(server_.upload_dir() / "images/podcast1.png", "newer cover");
    const Response changed = get(cover, {{"If-None-Match", cover_tag}});
    EXPECT_EQ(changed.status, 200) << changed;
    EXPECT_EQ(changed.body, "newer cover");
    // An outdated tag in If-Range drops the range, so the client gets the whole new file and
    // cannot join pieces of two versions.
    EXPECT_EQ(get(cover, {{"Range", "bytes=0-2"}, {"If-Range", cover_tag}}).status, 200);
}

// Two hundred thousand one-byte ranges in an 800 KB head once made a 26 MB
// answer; they merge into one range now.
TEST_F(UploadsTest, AFloodOfRangesGetsAnAnswerNoLargerThanTheFile) {
    const std::string audio = RandomBytes(100'000, 3);
    const std::string target = store("audio/flood.mp3", audio);
    std::string same_byte = "bytes=0-0";
    std::string scattered = "bytes=0-0";
    for (int i = 1; i < 200'000; ++i) {
        same_byte += ",0-0";
        // Stopping at 1000 keeps each offset inside the file: the last is 999 * 100 = 99900 of
        // 100000 bytes. The gaps between them mean these ranges cannot be merged.
        if (i < 1000) {
            const std::string at = std::to_string(i * 100);
            scattered.append(",").append(at).append("-").append(at);
        }
    }
    const Response merged = get(target, {{"Range", same_byte}});
    // Prints the status alone, as a failure could otherwise put a very large response in the log.
    EXPECT_EQ(merged.status, 206) << merged.status;
    EXPECT_EQ(merged.header("Content-Range"), "bytes 0-0/100000");
    EXPECT_EQ(merged.body, audio.substr(0, 1));

    // A multipart answer would need headers for each of the thousand parts, so the plain file with
    // status 200 is expected instead.
    const Response whole = get(target, {{"Range", scattered}});
    EXPECT_EQ(whole.status, 200) << whole.status;
    EXPECT_EQ(whole.body.size(), audio.size());
    EXPECT_EQ(whole.body, audio);
}

TEST_F(UploadsTest, AMissingFileIsNotFound) {
    store("audio/here.mp3", "x");
    // The last target treats a regular file as a directory. The system reports that differently
    // from a missing name, but the client must see the same 404.
    for (const char* target :
         {"/uploads/audio/gone.mp3", "/uploads/images/x.png", "/uploads/audio/here.mp3/more"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target).status, 404);
    }
}

TEST_F(UploadsTest, AnUnreadableFileIsForbidden) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    // The file is written first, since mode 0 takes read and write access from its owner too. It
    // still exists, so the answer is 403 and not 404.
    store("audio/locked.mp3", "private");
    ::chmod((server_.upload_dir() / "audio/locked.mp3").c_str(), 0);
    EXPECT_EQ(get("/uploads/audio/locked.mp3").status, 403);
}

TEST_F(UploadsTest, ALargeEpisodeDownloadsIntact) {
    // 52428817 bytes: the extra 17 leave an uneven tail, so a transfer that handles whole blocks
    // alone would lose the end.
    constexpr std::size_t kSize = 50 * 1024 * 1024 + 17;
    const std::string audio = RandomBytes(kSize, 42);
    const std::string target = store("audio/long-episode.mp3", audio);
    const Response whole =
        server_.request({.method = "GET", .target = target, .headers = {}, .body = {}}, 60s);
    ASSERT_EQ(whole.status, 200) << whole.status << ' ' << whole.error;
    EXPECT_EQ(whole.body.size(), kSize);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 50 MB strings, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(whole.body == audio) << "the downloaded bytes differ";

    // The size is odd, so the division rounds down: the range starts at 26214408 and covers the
    // remaining 26214409 bytes.
    const Response tail = get(target, {{"Range", "bytes=" + std::to_string(kSize / 2) + "-"}});
    ASSERT_EQ(tail.status, 206) << tail.status;
    EXPECT_TRUE(tail.body == audio.substr(kSize / 2)) << "the second half differs";
}

} // namespace
} // namespace itest

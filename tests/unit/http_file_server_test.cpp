/*
 * Runs the static file handlers against real files in a temporary directory and against files held
 * in memory, and checks status, headers and body as a recorder captured them. The disk tests write
 * files with a fixed modification time, call the handler directly with a request built by hand,
 * and compare exact bytes. The memory tests repeat the main cases for a handler that knows no file
 * times. Between them they cover ranges, conditions, type detection, redirects to the canonical
 * path, directory listings and refusals.
 */
#include "http/file_server.hpp"
#include "http/range.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Files made by the fixture's write() get this time, so Last-Modified and the date conditions can
// be compared with fixed strings.
constexpr std::int64_t kMtime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT

// Builds a request without a parser. The path is taken as already decoded, and the part after the
// first '?' goes to raw_query: "/uploads/audio?sort=name" gives the path "/uploads/audio" and the
// query "sort=name".
http::Request makeRequest(std::string method, std::string path, const Fields& headers = {}) {
    http::Request r;
    auto question = path.find('?');
    if (question != std::string::npos) {
        // The query has to be copied out before the next line cuts it off.
        r.raw_query = path.substr(question + 1);
        path.resize(question);
    }
    r.method = std::move(method);
    // This copy must come before the move below, which leaves path without a dependable value.
    r.target = path;
    r.path = std::move(path);
    for (const auto& [name, value] : headers) {
        r.headers.add(name, value);
    }
    return r;
}

// Reads the headers as they were sent and returns a string of its own, so it may be called on a
// temporary recorder.
std::string header(const http::ResponseRecorder& w, std::string_view name) {
    return std::string(w.sent_header().get(name));
}

// A file's bytes, each position telling where it is, so a wrong offset shows.
std::string patterned(std::size_t size) {
    // The letters repeat every 26 bytes: position 500 holds 'g', since 500 % 26 is 6.
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<char>('a' + i % 26));
    }
    return out;
}

// Each test has its own root directory. Files are put there with write() and requested with
// serve(), which hands back the recorded answer.
class ServeFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string; afterwards pattern
        // holds the name of the directory it made.
        std::string pattern = (fs::temp_directory_path() / "echomill-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }

    void TearDown() override {
        std::error_code ec;
        // Permissions are given back before removal, because a directory without them could be
        // neither listed nor emptied. The error codes are ignored on purpose of cleanup only: a
        // failure here doesn't throw or fail the test.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
            // The loop body runs before the iterator descends, so a locked directory is opened up
            // in time to be entered.
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root_, ec);
    }

    fs::path write(const std::string& relative, std::string_view content) {
        fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement. Were it still open, a
        // later flush would overwrite the time that setMtime sets next.
        std::ofstream(path, std::ios::binary) << content;
        setMtime(path);
        return path;
    }

    // The two entries are access and modification time. The function returns void because ASSERT
    // macros can't be used where a value is returned.
    static void setMtime(const fs::path& path) {
        timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The file on disk and the URL are given separately, because the redirects depend on how the
    // URL is spelled and not just on the file. The relative name must not begin with a slash:
    // joining an absolute path would discard root_.
    http::ResponseRecorder serve(const std::string& relative,
                                 const std::string& url,
                                 const Fields& headers = {},
                                 const std::string& method = "GET") {
        http::ResponseRecorder w;
        http::Request r = makeRequest(method, url, headers);
        http::ServeFile(w, r, root_ / relative);
        return w;
    }

    fs::path root_;
};

TEST_F(ServeFileTest, WholeFileWithTypeLengthAndTime) {
    std::string content = patterned(1000);
    write("audio/ep.mp3", content);
    auto w = serve("audio/ep.mp3", "/uploads/audio/ep.mp3");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(header(w, "Content-Type"), "audio/mpeg");
    EXPECT_EQ(header(w, "Content-Length"), "1000");
    EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(w, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(w.body, content);

    // HEAD must announce the same length as GET while sending no body.
    auto head = serve("audio/ep.mp3", "/uploads/audio/ep.mp3", {}, "HEAD");
    EXPECT_EQ(head.code(), 200);
    EXPECT_EQ(header(head, "Content-Length"), "1000");
    EXPECT_EQ(head.body, "");
}

TEST_F(ServeFileTest, SecondHalfRangeGetsExactlyThoseBytes) {
    std::string content = patterned(1001);
    write("audio/ep.mp3", content);
    // The last of 1001 bytes has index 1000, so an open range from 500 covers 501 bytes.
    auto w = serve("audio/ep.mp3", "/uploads/audio/ep.mp3", {{"Range", "bytes=500-"}});
    EXPECT_EQ(w.code(), 206);
    EXPECT_EQ(header(w, "Content-Range"), "bytes 500-1000/1001");
    EXPECT_EQ(header(w, "Content-Length"), "501");
    EXPECT_EQ(header(w, "Content-Type"), "audio/mpeg");
    EXPECT_EQ(w.body, content.substr(500));

    // A suffix range counts from the end: the last 10 of 1001 bytes start at 991.
    auto suffix = serve("audio/ep.mp3", "/uploads/audio/ep.mp3", {{"Range", "bytes=-10"}});
    EXPECT_EQ(suffix.code(), 206);
    EXPECT_EQ(suffix.body, content.substr(991));
}

// One part of a multipart answer, with its headers in the order they were received.
struct Part {
    Fields headers;
    std::string body;
};

// Splits a multipart/byteranges body the way a client reads it.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
    std::vector<Part> parts;
    std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    EXPECT_EQ(at, 0u);
    while (at != std::string::npos) {
        at += delimiter.size();
        // Two dashes after the delimiter mark the closing one, and nothing may follow its line
        // end.
        if (body.compare(at, 4, "--\r\n") == 0) {
            EXPECT_EQ(at + 4, body.size());
            break;
        }
        EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
        at += 2;
        Part part;
        // Header lines run up to an empty line, which the step after this loop skips.
        while (body.compare(at, 2, "\r\n") != 0) {
            std::size_t eol = body.find("\r\n", at);
            std::string line = body.substr(at, eol - at);
            std::size_t colon = line.find(": ");
            part.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            at = eol + 2;
        }
        at += 2;
        // The line break before a delimiter belongs to the delimiter, not to the part, so the body
        // ends in front of it. If no delimiter follows, the rest of the text is taken as the body
        // and the loop ends.
        std::size_t next = body.find("\r\n" + delimiter, at);
        part.body = body.substr(at, next - at);
        parts.push_back(std::move(part));
        // Steps over that line break, so that the next turn starts on the delimiter's dashes, as
        // the first one did.
        at = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

TEST_F(ServeFileTest, SeveralRangesComeAsMultipartByteranges) {
    std::string content = patterned(1000);
    write("a.txt", content);
    // Of 1000 bytes, the suffix -200 means 800-999. The three ranges neither touch nor overlap, so
    // they stay separate parts in the order requested.
    auto w = serve("a.txt", "/a.txt", {{"Range", "bytes=0-199, 500-699,-200"}});
    ASSERT_EQ(w.code(), 206);
    std::string type = header(w, "Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_FALSE(boundary.empty());
    // The length counts the delimiters and part headers too, not just the file bytes.
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body.size()));

    auto parts = parseMultipart(w.body, boundary);
    ASSERT_EQ(parts.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"bytes 0-199/1000", content.substr(0, 200)},
        {"bytes 500-699/1000", content.substr(500, 200)},
        {"bytes 800-999/1000", content.substr(800)},
    };
    // The file's type moves into the parts, since the outer Content-Type names the multipart
    // format.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].headers,
                  (Fields{{"Content-Range", want[i].first},
                          {"Content-Type", "text/plain; charset=utf-8"}}));
        EXPECT_EQ(parts[i].body, want[i].second);
    }

    auto head = serve("a.txt", "/a.txt", {{"Range", "bytes=0-199, 500-699,-200"}}, "HEAD");
    EXPECT_EQ(head.code(), 206);
    // This equals the length of the GET answer only if the boundary is equally long in both.
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(ServeFileTest, RangesThatCannotBeServed) {
    write("a.bin", patterned(100));
    write("empty.mp3", "");

    struct Case {
        const char* file;
        const char* range;
        int status;
        const char* content_range;
        const char* body;
    };

    // Valid indexes of a.bin end at 99, so a range from 100 misses the file. When all ranges miss,
    // Content-Range reports the real size so that the client can ask again; a range that can't be
    // parsed gets 416 without that header.
    const std::vector<Case> cases = {
        {"a.bin", "bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"a.bin", "bytes=200-300,100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"a.bin", "bytes=oops", 416, "", "invalid range\n"},
        {"a.bin", "pages=1-2", 416, "", "invalid range\n"},
        // Some clients put a Range on every request; an empty file is just sent.
        {"empty.mp3", "bytes=0-", 200, "", ""},
    };
    for (const auto& c : cases) {
        std::string file = c.file;
        auto w = serve(file, "/" + file, {{"Range", c.range}});
        EXPECT_EQ(w.code(), c.status) << c.range;
        EXPECT_EQ(header(w, "Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        // An error answer is plain text, whatever the type of the file would have been.
        if (c.status == 416) {
            EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(ServeFileTest, RangeIgnoredWhenItWouldAmplifyOrIfRangeDiffers) {
    std::string content = patterned(100);
    write("a.bin", content);
    // If-Range makes the range depend on the client's copy being current. A date one second later
    // than the file's, or a tag that isn't the file's, gets the whole file with 200 instead of an
    // error.
    const std::vector<Fields> whole_answers = {
        // Two one-byte parts would cost far more in part headers than they carry.
        {{"Range", "bytes=0-0,50-50"}},
        {{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}},
        {{"Range", "bytes=0-9"}, {"If-Range", "\"some-etag\""}},
    };
    for (const auto& headers : whole_answers) {
        auto w = serve("a.bin", "/a.bin", headers);
        EXPECT_EQ(w.code(), 200) << headers[0].second;
        EXPECT_EQ(w.body, content);
    }
    // With the file's exact time in If-Range, the same range is honoured.
    auto w = serve(
        "a.bin", "/a.bin", {{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(w.code(), 206);
    EXPECT_EQ(w.body, content.substr(0, 10));
}

TEST_F(ServeFileTest, ConditionalRequestsOnTheFileTime) {
    write("a.css", "body{}");
    auto not_modified =
        serve("a.css", "/a.css", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(not_modified.code(), 304);
    EXPECT_EQ(not_modified.body, "");
    // A 304 has no body, so it carries no headers describing one.
    EXPECT_FALSE(not_modified.sent_header().has("Content-Type"));
    EXPECT_FALSE(not_modified.sent_header().has("Content-Length"));

    auto modified =
        serve("a.css", "/a.css", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
    EXPECT_EQ(modified.code(), 200);
    EXPECT_EQ(modified.body, "body{}");

    auto failed =
        serve("a.css", "/a.css", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
    EXPECT_EQ(failed.code(), 412);
    EXPECT_EQ(failed.body, "");

    auto unmodified =
        serve("a.css", "/a.css", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(unmodified.code(), 200);
}

TEST_F(ServeFileTest, UnknownExtensionsAreSniffedWithoutDisturbingTheBody) {
    std::string html = "<!DOCTYPE html><title>x</title>" + patterned(600);
    // The name has no extension, so the type has to come from the opening bytes.
    write("page", html);
    // The explicit length is needed because the first byte is NUL, where a C string would end.
    write("blob.unknownext", std::string("\x00\x01\x02\x03", 4) + patterned(10));

    auto w = serve("page", "/page");
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, html);

    // Bytes 2-5 are "DOCT", which doesn't look like HTML on its own. The type must come from the
    // start of the file, and the body must still begin at the requested offset.
    auto part = serve("page", "/page", {{"Range", "bytes=2-5"}});
    EXPECT_EQ(part.code(), 206);
    EXPECT_EQ(header(part, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(part.body, html.substr(2, 4));

    EXPECT_EQ(header(serve("blob.unknownext", "/blob.unknownext"), "Content-Type"),
              "application/octet-stream");
}

TEST_F(ServeFileTest, MissingForbiddenAndSpecialFiles) {
    write("a.mp3", "x");
    // A path that continues below a plain file counts as missing, the same as an absent name. The
    // length 10 on the last entry keeps the text after the NUL: five characters, the NUL, then
    // ".txt".
    const std::vector<std::string> missing_files = {
        "nope.mp3",
        "a.mp3/below",
        "no/such/dir/file.mp3",
        // A decoded "%00" must not cut the name down to "a.mp3".
        std::string("a.mp3\0.txt", 10),
    };
    for (const std::string& missing : missing_files) {
        auto w = serve(missing, "/uploads/" + missing);
        EXPECT_EQ(w.code(), 404) << missing;
        EXPECT_EQ(w.body, "404 page not found\n");
        EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    }

    // A FIFO would block an open for reading until a writer came; it must not hang us.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(serve("pipe", "/pipe").code(), 403);

    // The skip comes after the checks that work for any user, so those still run as root.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file, so permission errors can't be produced";
    }
    fs::path locked = write("locked.mp3", "secret");
    fs::permissions(locked, fs::perms::none);
    auto w = serve("locked.mp3", "/locked.mp3");
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body, "403 Forbidden\n");
}

// Workers keep the root of a served tree open for a while; an operator who
// moves another directory into its place (a restored backup) or removes it
// must see that within a second.
TEST_F(ServeFileTest, ARootReplacedOrRemovedIsSeenWithinASecond) {
    using namespace std::chrono_literals;
    // The root is passed apart from the name below it, since the lasting hold on the root
    // directory is what this test is about.
    const fs::path served = root_ / "uploads";
    const auto get = [&] {
        http::ResponseRecorder w;
        const http::Request r = makeRequest("GET", "/uploads/a.txt");
        http::ServeFileBeneath(w, r, served, "a.txt");
        return w;
    };
    write("uploads/a.txt", "before");
    // This first request makes the server open the root, so that there is an old directory to hold
    // on to.
    EXPECT_EQ(get().body, "before");

    // A renamed directory stays usable through a descriptor that is already open, so a server that
    // never looked again would keep answering "before".
    fs::rename(served, root_ / "uploads.old");
    write("uploads/a.txt", "restored");
    // Slightly longer than the second allowed for noticing the change.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(get().body, "restored");

    fs::remove_all(served);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(get().code(), 404);
}

TEST_F(ServeFileTest, CanonicalPathRedirects) {
    write("audio/ep.mp3", "x");
    write("audio/index.html", "<p>i</p>");

    struct Case {
        const char* file;
        const char* url;
        const char* location;
    };

    // A directory gains a trailing slash and a file loses one, so relative links resolve against
    // the right base. A query string is carried over behind the corrected path.
    const std::vector<Case> cases = {
        {"audio", "/uploads/audio", "/uploads/audio/"},
        {"audio", "/uploads/audio?sort=name", "/uploads/audio/?sort=name"},
        {"audio/ep.mp3", "/uploads/audio/ep.mp3/", "/uploads/audio/ep.mp3"},
        {"audio/index.html", "/uploads/audio/index.html", "/uploads/audio/"},
        // Not even looked up: the address of an index page is its directory.
        {"missing/index.html", "/uploads/missing/index.html", "/uploads/missing/"},
    };
    for (const auto& c : cases) {
        auto w = serve(c.file, c.url);
        EXPECT_EQ(w.code(), 301) << c.url;
        EXPECT_EQ(header(w, "Location"), c.location) << c.url;
    }
    // The decoded path is escaped again for the Location header.
    write("my show/x.mp3", "x");
    auto w = serve("my show", "/uploads/my show");
    EXPECT_EQ(header(w, "Location"), "/uploads/my%20show/");
}

// An index page takes the place of the listing and is sent under the directory's own address,
// without a redirect.
TEST_F(ServeFileTest, DirectoryWithIndexServesIt) {
    write("site/index.html", "<p>hello</p>");
    auto w = serve("site", "/site/");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<p>hello</p>");
}

TEST_F(ServeFileTest, ListingEscapesOddNamesAndMarksDirectories) {
    write("audio/a&b<c>.mp3", "1");
    write("audio/my 100% show.mp3", "2");
    write("audio/q?#.txt", "3");
    write("audio/x:y.txt", "4");
    write("audio/sub/inner.mp3", "5");
    write("audio/it's \"quoted\".mp3", "6");
    // Creating entries changes the directory's own time, so this has to follow the last write. The
    // Last-Modified check and the 304 below depend on it.
    setMtime(root_ / "audio");

    auto w = serve("audio", "/uploads/audio/");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(w, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // Names are listed in sorted order. In a link the name is percent-encoded first and then
    // escaped for HTML, so '&' stays a URL character and becomes "&amp;", while '<' becomes "%3C".
    // The "./" before "x:y.txt" keeps a browser from reading "x:" as a scheme.
    EXPECT_EQ(w.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"a&amp;b%3Cc%3E.mp3\">a&amp;b&lt;c&gt;.mp3</a>\n"
              "<a href=\"it%27s%20%22quoted%22.mp3\">it&#39;s &#34;quoted&#34;.mp3</a>\n"
              "<a href=\"my%20100%25%20show.mp3\">my 100% show.mp3</a>\n"
              "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "<a href=\"./x:y.txt\">x:y.txt</a>\n"
              "</pre>\n");
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body.size()));

    auto cached =
        serve("audio", "/uploads/audio/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(cached.code(), 304);
    EXPECT_EQ(cached.body, "");
}

// An empty directory gives a page with no entries rather than a 404.
TEST_F(ServeFileTest, EmptyDirectoryListing) {
    fs::create_directories(root_ / "images");
    auto w = serve("images", "/uploads/images/");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body,
              "<!doctype html>\n<meta name=\"viewport\" "
              "content=\"width=device-width\">\n<pre>\n</pre>\n");
}

// --- files held in memory ---

class MemoryFileServerTest : public testing::Test {
protected:
    // Calls the handler with the URL alone; it finds the content itself, with no file on disk.
    http::ResponseRecorder
    get(const std::string& url, const Fields& headers = {}, const std::string& method = "GET") {
        http::ResponseRecorder w;
        http::Request r = makeRequest(method, url, headers);
        handler_(w, r);
        return w;
    }

    // The keys have no leading slash, though the request paths do. Directories are not entered;
    // they follow from the slashes in the keys.
    http::Handler handler_ = http::MemoryFileServer({
        {"static/auth.css", ".form-group{margin-bottom:1rem}"},
        {"static/dashboard.css", ".hidden{display:none}"},
        {"static/episode.css", ".current-file{color:#666}"},
    });
};

TEST_F(MemoryFileServerTest, ServesSheetsByRequestPath) {
    auto w = get("/static/dashboard.css");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(header(w, "Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(header(w, "Content-Length"), "21");
    EXPECT_EQ(w.body, ".hidden{display:none}");
    // No time is kept, so none is claimed and date conditions don't apply.
    EXPECT_FALSE(w.sent_header().has("Last-Modified"));
    // A date condition that would give 304 for an older file on disk is ignored here, so the sheet
    // is sent in full.
    auto conditional =
        get("/static/dashboard.css", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(conditional.code(), 200);

    auto missing = get("/static/missing.css");
    EXPECT_EQ(missing.code(), 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(MemoryFileServerTest, RangesAndHead) {
    // Counting starts at zero, so byte 1 skips the leading dot of ".hidden".
    auto w = get("/static/dashboard.css", {{"Range", "bytes=1-6"}});
    EXPECT_EQ(w.code(), 206);
    EXPECT_EQ(header(w, "Content-Range"), "bytes 1-6/21");
    EXPECT_EQ(w.body, "hidden");

    // Overlapping ranges merge into one part.
    auto merged = get("/static/auth.css", {{"Range", "bytes=0-9,5-14,15-19"}});
    EXPECT_EQ(merged.code(), 206);
    // 0-9 and 5-14 overlap, and 15-19 only adjoins them, yet all three become 0-19. With one range
    // left, the answer is a plain 206 instead of a multipart one.
    EXPECT_EQ(header(merged, "Content-Range"), "bytes 0-19/31");
    EXPECT_EQ(header(merged, "Content-Length"), "20");

    auto past = get("/static/auth.css", {{"Range", "bytes=1000-"}});
    EXPECT_EQ(past.code(), 416);
    EXPECT_EQ(header(past, "Content-Range"), "bytes */31");

    auto head = get("/static/episode.css", {}, "HEAD");
    EXPECT_EQ(head.code(), 200);
    EXPECT_EQ(header(head, "Content-Length"), "25");
    EXPECT_EQ(head.body, "");
}

TEST_F(MemoryFileServerTest, DirectoriesImpliedByThePaths) {
    const std::string frame =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    auto listing = get("/static/");
    EXPECT_EQ(listing.code(), 200);
    EXPECT_EQ(header(listing, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(listing.body,
              frame + "<a href=\"auth.css\">auth.css</a>\n"
                      "<a href=\"dashboard.css\">dashboard.css</a>\n"
                      "<a href=\"episode.css\">episode.css</a>\n"
                      "</pre>\n");

    // The root is implied by the keys as well, and its one entry is marked as a directory by the
    // slash.
    EXPECT_EQ(get("/").body, frame + "<a href=\"static/\">static/</a>\n</pre>\n");

    struct Case {
        const char* url;
        const char* location;
    };

    // The redirects follow the same rules as on disk. The address of an index page leads to its
    // directory even though no such page is held here.
    for (const auto& c : std::vector<Case>{{"/static", "/static/"},
                                           {"/static/auth.css/", "/static/auth.css"},
                                           {"/static/index.html", "/static/"}}) {
        auto w = get(c.url);
        EXPECT_EQ(w.code(), 301) << c.url;
        EXPECT_EQ(header(w, "Location"), c.location) << c.url;
    }
    // Neither a path below a file nor a directory that no key implies is found.
    EXPECT_EQ(get("/static/auth.css/more").code(), 404);
    EXPECT_EQ(get("/other/").code(), 404);
}

TEST(MemoryFileServer, IndexPageStandsForItsDirectory) {
    auto handler =
        http::MemoryFileServer({{"docs/index.html", "<p>docs</p>"}, {"docs/a.txt", "a"}});
    http::ResponseRecorder w;
    http::Request r = makeRequest("GET", "/docs/");
    handler(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<p>docs</p>");
}

} // namespace

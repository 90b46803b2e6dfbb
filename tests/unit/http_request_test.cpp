// What handlers read from a request: query, cookies, path values, and form
// values from URL-encoded and multipart bodies, read lazily and only once.
#include "http/recorder.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

// A body whose connection breaks at the first read. The failure is a Result without a value, which
// differs from an empty body, where a read succeeds with nothing.
class FailingBody : public http::BodySource {
public:
    http::Result<std::size_t> read(std::span<char>) override {
        return http::Fail("connection reset");
    }
};

// Builds a request for "/" whose target and raw query agree. The query is moved into raw_query
// first, so the target is put together from raw_query and not from the emptied parameter. An empty
// content type adds no header at all, which is how the tests express a body of undeclared type.
http::Request
makeRequest(std::string method, std::string query, const std::string& content_type = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = "/";
    r.raw_query = std::move(query);
    r.target = r.raw_query.empty() ? "/" : "/?" + r.raw_query;
    if (!content_type.empty()) {
        r.headers.add("Content-Type", content_type);
    }
    return r;
}

// Shared by multipartBody and multipartType: the delimiter lines in the body must match the
// boundary named in the header, or no part would be found.
constexpr std::string_view kBoundary = "XyZzY";

// Each part follows a "--XyZzY" line and ends with a line break that belongs to the next
// delimiter, not to the part's content. The final "--XyZzY--" closes the form; a body without it
// counts as broken.
std::string multipartBody(const std::vector<std::string>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + std::string(kBoundary) + "\r\n" + part + "\r\n";
    }
    body += "--" + std::string(kBoundary) + "--\r\n";
    return body;
}

// The empty line made by the double line break separates the part's headers from its value. The
// name goes in unescaped, so it must hold no quote.
std::string textPart(std::string_view name, std::string_view value) {
    return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value);
}

// An empty file name is still written, as filename="". That keeps the part a file field with
// nothing chosen, unlike textPart, which names no file at all.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
    return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(filename) + "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + std::string(content);
}

std::string multipartType() {
    return "multipart/form-data; boundary=" + std::string(kBoundary);
}

TEST(RequestQueryTest, DecodesTheQueryOnce) {
    http::Request r = makeRequest("GET", "success=episode+created&id=7&id=8&e=%21");
    EXPECT_EQ(r.query_value("success"), "episode created");
    EXPECT_EQ(r.query_value("id"), "7");
    EXPECT_EQ(r.query_value("e"), "!");
    EXPECT_EQ(r.query_value("missing"), "");
    // The size counts pairs, not distinct names: the two "id" entries both count, which makes 4,
    // while query_value gives the first of them.
    EXPECT_EQ(r.query().size(), 4U);
}

TEST(RequestCookieTest, FirstCookieOfTheName) {
    http::Request r = makeRequest("GET", "");
    r.headers.add("Cookie", "theme=dark; session=first");
    // A second Cookie header line rather than a second pair in one line, so the lookup must go
    // through the lines in order and stop at the first match.
    r.headers.add("Cookie", "session=second");
    EXPECT_EQ(r.cookie("session"), "first");
    EXPECT_EQ(r.cookie("nothing"), std::nullopt);
}

TEST(RequestPathValueTest, SetAndRead) {
    http::Request r = makeRequest("GET", "");
    EXPECT_EQ(r.path_value("slug"), "");
    r.set_path_value("slug", "my show");
    EXPECT_EQ(r.path_value("slug"), "my show");
    r.set_path_value("slug", "other");
    EXPECT_EQ(r.path_value("slug"), "other");
}

TEST(RequestFormValueTest, BodyBeforeQuery) {
    struct Case {
        std::string method;
        std::string content_type;
        std::string body;
        std::string query;
        std::string name;
        std::string expected;
    };

    const std::string urlencoded = "application/x-www-form-urlencoded";
    const std::vector<Case> cases = {
        {"POST", urlencoded, "email=body%40x&password=p+w", "email=query", "email", "body@x"},
        {"POST", urlencoded, "email=body", "email=query&next=/", "next", "/"},
        {"POST", urlencoded, "", "email=query", "email", "query"},
        {"POST",
         "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
         "a=body",
         "a=query",
         "a",
         "body"},
        {"PUT", urlencoded, "a=body", "a=query", "a", "body"},
        {"PATCH", urlencoded, "a=body", "", "a", "body"},
        // Only methods that carry forms have their URL-encoded body read.
        {"GET", urlencoded, "a=body", "a=query", "a", "query"},
        // A body of another type is not a form.
        {"POST", "text/plain", "a=body", "a=query", "a", "query"},
        {"POST", "", "a=body", "", "a", ""},
        {"POST", multipartType(), multipartBody({textPart("a", "body")}), "a=query", "a", "body"},
        {"POST", multipartType(), multipartBody({textPart("b", "body")}), "a=query", "a", "query"},
        // A broken multipart body leaves the query.
        {"POST", multipartType(), "garbage", "a=query", "a", "query"},
    };
    for (const auto& c : cases) {
        http::Request r = makeRequest(c.method, c.query, c.content_type);
        http::StringBody body(c.body, 7);
        // The request gets only the address of a local, and the body is not read until a value is
        // asked for. The body must therefore stay alive until the last lookup.
        r.body = &body;
        EXPECT_EQ(r.form_value(c.name), c.expected)
            << c.method << " " << c.content_type << " " << c.body;
    }
}

TEST(RequestFormValueTest, ReadsTheBodyOnlyOnce) {
    http::Request r = makeRequest("POST", "", "application/x-www-form-urlencoded");
    http::StringBody body("email=a%40b&password=secret", 7);
    r.body = &body;
    EXPECT_EQ(r.form_value("email"), "a@b");
    // Taken after the first lookup has parsed the form. The second lookup must leave the count as
    // it is, since the stream cannot be read again and the values have to come from what was kept.
    int reads = body.reads();
    EXPECT_EQ(r.form_value("password"), "secret");
    EXPECT_EQ(body.reads(), reads);
}

TEST(RequestFormValueTest, AnOversizedUrlEncodedBodyIsNoForm) {
    http::Request r = makeRequest("POST", "a=query", "application/x-www-form-urlencoded");
    // The body is 10 MiB plus the 11 bytes of "a=body&pad=". It is dropped whole: although a=body
    // stands at its very start, the value comes from the query.
    http::StringBody body("a=body&pad=" + std::string(10 * 1024 * 1024, 'x'), 64 * 1024);
    r.body = &body;
    EXPECT_EQ(r.form_value("a"), "query");
}

TEST(RequestFormValueTest, AnUnreadableBodyIsNoForm) {
    http::Request r = makeRequest("POST", "a=query", "application/x-www-form-urlencoded");
    FailingBody body;
    r.body = &body;
    // form_value has no way to report an error, so a failed read looks like an absent form here. A
    // handler that needs the reason calls parse_form.
    EXPECT_EQ(r.form_value("a"), "query");
}

TEST(RequestFormValueTest, NoBodyAtAll) {
    http::Request r = makeRequest("POST", "a=query", "application/x-www-form-urlencoded");
    // No body is set on this request, so the lookup must cope with its absence before it tries to
    // read a form.
    EXPECT_EQ(r.form_value("a"), "query");
}

TEST(RequestMultipartTest, ParsesOnceAndGivesFiles) {
    http::Request r = makeRequest("POST", "", multipartType());
    http::StringBody body(multipartBody({textPart("title", "Pilot"),
                                         filePart("image_file", "", ""),
                                         filePart("audio_file", "pilot.mp3", "ID3 audio bytes"),
                                         filePart("audio_file", "second.mp3", "more")}),
                          7);
    r.body = &body;
    // Asking for the form does not start a parse; until parse_multipart has succeeded there is
    // none to give.
    EXPECT_EQ(r.multipart_form(), nullptr);
    auto form = r.parse_multipart(1024 * 1024);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(r.multipart_form(), *form);
    auto again = r.parse_multipart(1024 * 1024);
    ASSERT_TRUE(again);
    // The pointers are compared, not the contents: a second call must hand back the same form
    // instead of building another from a body that is already used up.
    EXPECT_EQ(*again, *form);
    EXPECT_EQ(r.form_value("title"), "Pilot");

    auto audio = r.form_file("audio_file");
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ((*audio)->filename, "pilot.mp3");
    // "ID3 audio bytes" is 15 bytes long. Two parts share this name and the first one is given.
    EXPECT_EQ((*audio)->size(), 15U);

    // A part without a file name is what a browser sends when nothing was chosen.
    auto image = r.form_file("image_file");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, http::ErrorKind::NoFile);
    EXPECT_EQ(image.error().message, "http: no such file");
    auto missing = r.form_file("missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, http::ErrorKind::NoFile);
}

TEST(RequestMultipartTest, RemembersAFailure) {
    http::Request r = makeRequest("POST", "", multipartType());
    // One opening delimiter and then a header line that never ends, so the parser runs out of
    // input inside the part.
    http::StringBody body("--XyZzY\r\nbroken", 7);
    r.body = &body;
    auto first = r.parse_multipart(1024);
    ASSERT_FALSE(first);
    // Noted after the failure. If the second call read on, it would begin in the middle of the
    // body; it must repeat the first error without taking another byte.
    std::size_t consumed = body.consumed();
    auto second = r.parse_multipart(1024);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, first.error().message);
    EXPECT_EQ(body.consumed(), consumed);
    EXPECT_EQ(r.multipart_form(), nullptr);
    // The parse error is passed on here instead of NoFile, so a handler that only asks for the
    // file still learns that the form itself was broken.
    EXPECT_EQ(r.form_file("audio_file").error().message, first.error().message);
}

// A handler that forgot to give the form a budget hears so, rather than
// having files read under some default.
TEST(RequestMultipartTest, FormFileNeedsTheFormParsedWithABudget) {
    http::Request r = makeRequest("POST", "", multipartType());
    http::StringBody body(multipartBody({filePart("audio_file", "a.mp3", "abc")}), 7);
    r.body = &body;
    // Unlike form_value, form_file does not parse on its own: without an earlier parse_multipart
    // it fails, even though the body does hold this file.
    auto file = r.form_file("audio_file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "http: the form was not parsed with a budget for files");
}

// The spool is an unnamed file: the directory stays empty while the request
// holds it and after, so a process killed mid-upload leaves nothing there.
TEST(RequestMultipartTest, SpooledFilesNeverAppearInTheSpoolDirectory) {
    std::string pattern = (fs::temp_directory_path() / "http_request_test_XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer. The path must be taken from
    // `pattern` after this call, when it names the directory that was really made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path dir = pattern;
    {
        // The inner scope ends the request's life before the second check, so the directory is
        // looked at both while the spooled file is held and after it was let go.
        http::Request r = makeRequest("POST", "", multipartType());
        r.multipart_limits.spool_dir = dir;
        // The file has 4096 bytes against 16 allowed in memory, which forces it to disk. Without
        // this the file might stay in memory and the directory would be empty for the wrong
        // reason.
        r.multipart_limits.max_memory_file_part = 16;
        http::StringBody body(
            multipartBody({filePart("audio_file", "big.mp3", std::string(4096, 'a'))}), 512);
        r.body = &body;
        auto form = r.parse_multipart(1024 * 1024);
        ASSERT_TRUE(form) << form.error().message;
        auto file = r.form_file("audio_file");
        ASSERT_TRUE(file);
        ASSERT_FALSE((*file)->in_memory());
        EXPECT_EQ((*file)->size(), 4096U);
        EXPECT_TRUE(fs::is_empty(dir));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// Nothing of a body announced beyond what the form takes, or beyond what the
// spool's disk can hold, is read; the memory budget limits neither.
TEST(RequestMultipartTest, ABodyAnnouncedBeyondTheFormOrTheDiskIsRefusedUnread) {
    // `announced` goes into Content-Length only; the body actually offered is a short valid form.
    // A refusal with nothing consumed thus shows that the header alone decided. The second row
    // lifts the form's own limit so that disk space is what refuses.
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::uint64_t max_body_bytes;
        http::ErrorKind kind;
    };

    const Case cases[] = {
        {"over the form's limit", 2 * 1024 * 1024, 1024 * 1024, http::ErrorKind::TooLarge},
        // No disk holds an exbibyte beside its kept room.
        {"over the disk", std::uint64_t{1} << 60, UINT64_MAX, http::ErrorKind::NoSpace},
    };
    for (const Case& c : cases) {
        http::Request r = makeRequest("POST", "", multipartType());
        r.headers.set("Content-Length", std::to_string(c.announced));
        r.multipart_limits.max_body_bytes = c.max_body_bytes;
        http::StringBody body(multipartBody({filePart("audio_file", "a.mp3", "abc")}), 7);
        r.body = &body;
        auto form = r.parse_multipart(1024);
        ASSERT_FALSE(form) << c.name;
        EXPECT_EQ(form.error().kind, c.kind) << c.name;
        EXPECT_EQ(body.consumed(), 0U) << c.name;
    }
}

// A body announced far beyond the memory budget is read and spooled.
TEST(RequestMultipartTest, TheMemoryBudgetDoesNotLimitTheForm) {
    http::Request r = makeRequest("POST", "", multipartType());
    r.multipart_limits.max_memory_file_part = 16;
    const std::string content(64 * 1024, 'a');
    const std::string sent = multipartBody({filePart("audio_file", "a.mp3", content)});
    // The true length this time, a little over 64 KiB. It passes although the budget handed to
    // parse_multipart below is 1024 bytes.
    r.headers.set("Content-Length", std::to_string(sent.size()));
    http::StringBody body(sent, 4096);
    r.body = &body;
    auto form = r.parse_multipart(1024);
    ASSERT_TRUE(form) << form.error().message;
    auto file = r.form_file("audio_file");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), content.size());
    EXPECT_FALSE((*file)->in_memory());
}

// Sign-in and sign-up forms take no files: a file part is read past, never
// kept, and the text fields still count.
TEST(RequestFormTest, AFormReadForItsValuesDropsFileParts) {
    http::Request r = makeRequest("POST", "", multipartType());
    http::StringBody body(multipartBody({textPart("email", "a@b.c"),
                                         filePart("upload", "big.bin", std::string(200000, 'x'))}),
                          4096);
    r.body = &body;
    // No budget is passed, so this parse gives text fields and no files. The later form_file call
    // fails even though the body had an "upload" part.
    ASSERT_TRUE(r.parse_form());
    EXPECT_EQ(r.form_value("email"), "a@b.c");
    EXPECT_FALSE(r.form_file("upload"));
}

TEST(RequestFormTest, WhyABodyIsNoFormIsTold) {
    struct Case {
        std::string content_type;
        std::string body;
        http::ErrorKind kind;
    };

    // The kind differs by form type: 100,000 bytes in one multipart text field are Malformed,
    // while an 11 MiB URL-encoded body is TooLarge.
    const Case cases[] = {
        // A multipart body that never closes.
        {multipartType(), "--" + std::string(kBoundary) + "\r\n", http::ErrorKind::Malformed},
        // More text than a sign-in form can need.
        {multipartType(),
         multipartBody({textPart("email", std::string(100000, 'a'))}),
         http::ErrorKind::Malformed},
        {"application/x-www-form-urlencoded",
         "email=" + std::string(11 * 1024 * 1024, 'a'),
         http::ErrorKind::TooLarge},
    };
    for (const Case& c : cases) {
        http::Request r = makeRequest("POST", "", c.content_type);
        http::StringBody body(c.body, 65536);
        r.body = &body;
        auto parsed = r.parse_form();
        // Only the first 40 bytes go into the message, as one of the bodies is 11 MiB long.
        ASSERT_FALSE(parsed) << c.body.substr(0, 40);
        EXPECT_EQ(parsed.error().kind, c.kind) << c.body.substr(0, 40);
    }
}

} // namespace

// Upload storage and serving: cleaned names, stored names, files that never
// replace one another, spooled and in-memory uploads, and the public route.
#include "handler/episode.hpp"
#include "handler/render.hpp"
#include "http/multipart.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using support::currentUmask;
using support::modeOf;
using support::readFile;
using support::writeFile;
using namespace std::string_literals;

// Nineteen digits long, which the stored-name test relies on when it swaps the time inside an
// expected name.
constexpr std::int64_t kNow = 1783502400123456789;

// Each reading gives the same time, so the stored name is predictable, but a name that is taken
// stays taken however often the clock is read again.
handler::UploadClock fixedClock(std::int64_t nanos) {
    return [nanos] {
        return nanos;
    };
}

// Hands out the given times in order, then keeps the last one.
handler::UploadClock sequenceClock(std::vector<std::int64_t> times) {
    // The position lives behind a shared pointer, so copies of the clock advance together, and the
    // lambda can move it on without being mutable. The list needs at least one time: {5, 6} gives
    // 5, 6, 6 and so on, while an empty list would leave no last element to repeat.
    auto next = std::make_shared<std::size_t>(0);
    return [times = std::move(times), next] {
        std::size_t i = *next < times.size() ? (*next)++ : times.size() - 1;
        return times[i];
    };
}

// Builds the file without the parser, for tests that care about names and storage and not about
// how the bytes arrived.
http::FormFile memoryFile(std::string filename, std::string_view content) {
    http::FormFile file;
    file.filename = std::move(filename);
    file.append_memory(content);
    return file;
}

// Test contents must not hold this text after a line break and two dashes, or the parser would end
// the part there.
constexpr std::string_view kBoundary = "XyZzY";

// Makes a complete form with a single file part. Field and file name are pasted between the quotes
// unescaped, so a name holding a quote would change the header.
std::string
multipartBody(std::string_view field, std::string_view filename, std::string_view content) {
    std::string body = "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
            std::string(filename) + "\"\r\n";
    // The empty line after this header ends the part's headers; what follows is content, byte for
    // byte.
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += content;
    // The leading line break belongs to the delimiter and not to the content, so the stored file
    // ends exactly where the given content does. The two dashes after the boundary mark the end of
    // the form.
    body += "\r\n--" + std::string(kBoundary) + "--\r\n";
    return body;
}

// Gives each test its own directory, with the upload root, the spool and the database beneath it.
// Tests of storage alone use a MediaStore on root_ with a chosen clock; those that need the
// handler get it from episodes().
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("upload_test_");
        // Only the path is set here. Neither media nor uploads is created, so tests can check that
        // storing makes them.
        root_ = dir_ / "media" / "uploads";
        limits_.spool_dir = dir_ / "spool";
        // Tiny, so that even a few bytes are spooled to disk.
        limits_.max_memory_file_part = 4;
    }

    // The handler goes before the store it was built with, and both go before the directory that
    // holds the database file.
    void TearDown() override {
        handler_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    // A form parsed by the real parser; large content is spooled.
    std::optional<http::MultipartForm> parseForm(const std::string& body, std::size_t budget) {
        // limits_ is read at this point, so a test that wants another spool directory or memory
        // limit must set it before calling parseForm.
        http::MultipartParser parser(std::string(kBoundary), budget, limits_);
        if (!parser.feed(body)) {
            return std::nullopt;
        }
        auto form = parser.finish();
        if (!form) {
            return std::nullopt;
        }
        // The form is moved out, so the caller owns it and the spool of its file. The spool's
        // descriptor is usable until the caller resets the form.
        return std::move(*form);
    }

    // Built on first use, so tests that never ask for the handler open no database. Later calls in
    // the same test return the same handler.
    handler::EpisodeHandler& episodes() {
        if (!handler_) {
            // Failures are reported with EXPECT because the fatal ASSERT macros return without a
            // value and so cannot be used in a function that returns a reference.
            auto store = store::Store::New((dir_ / "test.db").string());
            EXPECT_TRUE(store);
            store_ = std::move(*store);
            // Serving and storing render nothing; one page keeps Parse content.
            static const assets::Asset kPage[] = {{"template/dashboard.html", "-"}};
            auto tpl = handler::Templates::Parse(kPage);
            EXPECT_TRUE(tpl);
            tpl_.emplace(std::move(*tpl));
            handler_.emplace(*store_, *tpl_, root_, "http://localhost:8080");
        }
        return *handler_;
    }

    fs::path dir_;
    fs::path root_;
    http::MultipartLimits limits_;
    // Members are destroyed in reverse order, so handler_ stays declared after the store and the
    // templates it is built from.
    std::unique_ptr<store::Store> store_;
    std::optional<handler::Templates> tpl_;
    std::optional<handler::EpisodeHandler> handler_;
};

TEST(SanitizeFilename, KeepsOnlySafeCharactersOfTheLastElement) {
    struct Case {
        std::string in;
        std::string out;
    };

    // Letters are lowered, and of the punctuation here dots and hyphens stay while spaces,
    // brackets and underscores go. The NUL case needs the s suffix, because a plain literal would
    // be cut at the NUL. A name of two dots comes through unchanged; making it fit to store is
    // left to StoreUpload.
    const Case cases[] = {
        {"My Song (Live).MP3", "mysonglive.mp3"},
        {"README", "readme"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mp3", ".mp3"}, // Japanese stem
        {"show.tar.gz", "show.tar.gz"},
        {"a/b/", "b"}, // trailing slashes are ignored
        {"../../etc/passwd", "passwd"},
        {"/abs/path/x.ogg", "x.ogg"},
        {"snake_case-name.wav", "snakecase-name.wav"},
        {"C:\\x\\song.mp3", "cxsong.mp3"}, // backslashes are not separators here
        {"a\0b.mp3"s, "ab.mp3"},
        {"", ""},
        {"///", ""},
        {"..", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handler::sanitizeFilename(c.in), c.out) << "input: " << c.in;
    }
}

TEST_F(UploadTest, StoredNameIsTimeUnderscoreStemExtension) {
    struct Case {
        std::string client_name;
        std::string stored;
    };

    // A name without an extension gets .bin, and a name whose stem has nothing left keeps its
    // extension right after the underscore. The two dots shrink to one and get no .bin.
    const Case cases[] = {
        {"My Song (Live).MP3", "audio/1783502400123456789_mysonglive.mp3"},
        {"README", "audio/1783502400123456789_readme.bin"},
        {"\xe6\x97\xa5\xe6\x9c\xac.mp3", "audio/1783502400123456789_.mp3"},
        {"show.tar.gz", "audio/1783502400123456789_show.tar.gz"},
        {"a/b/", "audio/1783502400123456789_b.bin"},
        {"../../etc/passwd", "audio/1783502400123456789_passwd.bin"},
        // Runs of dots become one: a stored name must never contain "..",
        // which the upload route refuses to serve.
        {"a..b.mp3", "audio/1783502400123456789_a.b.mp3"},
        {"..", "audio/1783502400123456789_."},
    };
    // Raised by one per case, which keeps it at nineteen digits.
    std::int64_t now = kNow;
    for (const auto& c : cases) {
        auto file = memoryFile(c.client_name, "data:" + c.client_name);
        auto stored = handler::MediaStore(root_, fixedClock(now)).StoreUpload(file, "audio");
        ASSERT_TRUE(stored) << stored.error().message;
        // Each case at its own time, the expectation adjusted to match.
        std::string expected = c.stored;
        // "audio/" takes the first 6 characters and the time the next 19, so only the digits are
        // replaced and the rest of the expected name stays as written in the table.
        expected.replace(6, 19, std::to_string(now));
        EXPECT_EQ(*stored, expected) << c.client_name;
        // The content carries the client's name, so a file stored under another case's name would
        // show up here.
        EXPECT_EQ(readFile(root_ / *stored), "data:" + c.client_name);
        ++now;
    }
}

// The stem has to give way: the time and its underscore take 20 characters and the extension 4,
// and all of it must fit in one file name.
TEST_F(UploadTest, OverlongNamesAreShortenedToFit) {
    auto file = memoryFile(std::string(400, 'x') + ".mp3", "abc");
    auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(file, "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    std::string name = stored->substr(6);
    // 255 bytes is the longest single name that common Linux file systems accept. The category is
    // cut off first because the limit applies to each path element by itself.
    EXPECT_LE(name.size(), 255u);
    // An x right before the extension shows that the stem was shortened at its end and the
    // extension kept whole.
    EXPECT_TRUE(name.ends_with("x.mp3")) << name;
    EXPECT_EQ(readFile(root_ / *stored), "abc");
}

TEST_F(UploadTest, CategoriesAndParentsAreCreatedWithDirectoryMode) {
    for (const char* category : {"audio", "images"}) {
        auto file = memoryFile("cover.png", "png");
        auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(file, category);
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(*stored, std::string(category) + "/1783502400123456789_cover.png");
        // The process umask is taken off the wanted mode, so the test holds under any setting:
        // with 022 the result is 0755, with 077 it is 0700.
        EXPECT_EQ(modeOf(root_ / category), 0755 & ~currentUmask());
    }
    // The root and its parent did not exist before the first upload, so they must have been made
    // on the way to the category, with the same mode.
    EXPECT_EQ(modeOf(root_), 0755 & ~currentUmask());
    EXPECT_EQ(modeOf(root_.parent_path()), 0755 & ~currentUmask());
}

TEST_F(UploadTest, CategoriesThatLeaveTheirLevelAreRefused) {
    // A category has to be one plain name directly below the root. The empty name and "." would
    // mean the root itself, and the others would lead above it or a level deeper.
    for (const char* category : {"", ".", "..", "a/b", "../x"}) {
        auto file = memoryFile("x.mp3", "x");
        EXPECT_FALSE(handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(file, category))
            << category;
    }
}

TEST_F(UploadTest, ATakenNameIsNeverOverwritten) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "5_x.mp3", "earlier upload");
    auto file = memoryFile("x.mp3", "new upload");
    // The first two readings collide with the existing file's name.
    auto stored = handler::MediaStore(root_, sequenceClock({5, 5, 6})).StoreUpload(file, "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "audio/6_x.mp3");
    EXPECT_EQ(readFile(root_ / "audio" / "5_x.mp3"), "earlier upload");
    EXPECT_EQ(readFile(root_ / "audio" / "6_x.mp3"), "new upload");
}

TEST_F(UploadTest, AClockStuckOnATakenNameFailsInsteadOfOverwriting) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "5_x.mp3", "earlier upload");
    auto file = memoryFile("x.mp3", "new upload");
    // With this clock each new attempt gives 5_x.mp3 again, so the attempts must come to an end
    // with an error and not loop for ever.
    auto stored = handler::MediaStore(root_, fixedClock(5)).StoreUpload(file, "audio");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("file exists"), std::string::npos)
        << stored.error().message;
    EXPECT_EQ(readFile(root_ / "audio" / "5_x.mp3"), "earlier upload");
}

// A spooled file is put in place by linking and not by writing its bytes, so the refusal to
// replace a file has to hold on that path as well.
TEST_F(UploadTest, TakenNameIsAlsoRespectedForSpooledFiles) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "5_x.mp3", "earlier upload");
    auto form = parseForm(multipartBody("audio_file", "x.mp3", "spooled content"), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("audio_file");
    ASSERT_NE(file, nullptr);
    // The 15 bytes exceed the fixture's limit of 4. Without this check a change of limits could
    // turn the test into a second in-memory one unnoticed.
    ASSERT_FALSE(file->in_memory());
    auto stored = handler::MediaStore(root_, sequenceClock({5, 6})).StoreUpload(*file, "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "audio/6_x.mp3");
    EXPECT_EQ(readFile(root_ / "audio" / "5_x.mp3"), "earlier upload");
    EXPECT_EQ(readFile(root_ / "audio" / "6_x.mp3"), "spooled content");
}

TEST_F(UploadTest, SpooledUploadIsMovedIntoPlaceWithFileMode) {
    const std::string content(10000, 'z');
    auto form = parseForm(multipartBody("audio_file", "Pilot.mp3", content), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("audio_file");
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(file->in_memory());
    auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(*file, "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "audio/1783502400123456789_pilot.mp3");
    EXPECT_EQ(readFile(root_ / *stored), content);
    // The same mode as for an upload written from memory, so how the bytes arrived makes no
    // difference to who can read the stored file.
    EXPECT_EQ(modeOf(root_ / *stored), 0666 & ~currentUmask());
    // Linked, not copied: the stored name is the spool itself, and it stays
    // when the form ends.
    struct stat spool_st{};
    ASSERT_EQ(::fstat(file->spool_fd(), &spool_st), 0);
    struct stat stored_st{};
    ASSERT_EQ(::stat((root_ / *stored).c_str(), &stored_st), 0);
    // Equal inode numbers mean both are the same file. That is possible here because the spool
    // directory and the root lie in the same test directory.
    EXPECT_EQ(stored_st.st_ino, spool_st.st_ino);
    // Ending the form gives up its hold on the spool; the stored name alone must keep the data
    // alive.
    form.reset();
    EXPECT_EQ(readFile(root_ / *stored), content);
}

// Storing must not use up the form's file: the second call has to find all its bytes again,
// whatever the first did with the descriptor.
TEST_F(UploadTest, AnUploadStoredTwiceIsWholeBothTimes) {
    auto form = parseForm(multipartBody("audio_file", "a.mp3", "spooled content"), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("audio_file");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(handler::MediaStore(root_, fixedClock(1)).StoreUpload(*file, "audio"));
    ASSERT_TRUE(handler::MediaStore(root_, fixedClock(2)).StoreUpload(*file, "images"));
    EXPECT_EQ(readFile(root_ / "audio" / "1_a.mp3"), "spooled content");
    EXPECT_EQ(readFile(root_ / "images" / "2_a.mp3"), "spooled content");
}

// A spool cut short behind the parser's back is refused, never stored short.
TEST_F(UploadTest, ASpoolThatLostBytesIsNotStored) {
    auto form = parseForm(multipartBody("audio_file", "a.mp3", "spooled content"), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("audio_file");
    ASSERT_NE(file, nullptr);
    // The form still expects 15 bytes while the file now has 3, so the store has to compare the
    // two and cannot just trust that linking worked.
    ASSERT_EQ(::ftruncate(file->spool_fd(), 3), 0);
    EXPECT_FALSE(handler::MediaStore(root_, fixedClock(1)).StoreUpload(*file, "audio"));
    // The category directory was made before the refusal, and it must hold neither the short file
    // nor a leftover temporary one.
    EXPECT_TRUE(fs::is_empty(root_ / "audio"));
}

TEST_F(UploadTest, SpoolOnAnotherFileSystemIsCopied) {
    const fs::path shm = "/dev/shm";
    struct stat a{}, b{};
    // A hard link cannot cross file systems, so differing device numbers are what forces the copy.
    // Where /dev/shm is absent or on the same device, that path cannot be reached and the test is
    // skipped.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system for the spool";
    }
    // Set before parseForm, which is when the spool directory is taken from limits_.
    limits_.spool_dir = shm;
    const std::string content(200000, 'q');
    auto form = parseForm(multipartBody("audio_file", "far.mp3", content), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("audio_file");
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(file->in_memory());
    auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(*file, "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(readFile(root_ / *stored), content);
    EXPECT_EQ(modeOf(root_ / *stored), 0666 & ~currentUmask());
    form.reset();
    // The copy stays when the form closes its spool; no temporary name is left.
    EXPECT_EQ(readFile(root_ / *stored), content);
    // Exactly one entry may remain in the category: the stored file.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "audio"), fs::directory_iterator()), 1);
}

TEST_F(UploadTest, InMemoryUploadIsWrittenWithFileMode) {
    // Raised above the ten bytes of content so that the part stays in memory, the opposite of the
    // fixture's default.
    limits_.max_memory_file_part = 1 << 20;
    auto form = parseForm(multipartBody("image_file", "Cover.JPG", "jpeg bytes"), 1 << 20);
    ASSERT_TRUE(form);
    http::FormFile* file = form->file("image_file");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->in_memory());
    auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(*file, "images");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "images/1783502400123456789_cover.jpg");
    EXPECT_EQ(readFile(root_ / *stored), "jpeg bytes");
    EXPECT_EQ(modeOf(root_ / *stored), 0666 & ~currentUmask());
}

TEST_F(UploadTest, FileSystemErrorsAreReturned) {
    // A file where the category directory belongs fails even for root.
    fs::create_directories(root_);
    writeFile(root_ / "audio", "not a directory");
    auto file = memoryFile("x.mp3", "x");
    auto stored = handler::MediaStore(root_, fixedClock(kNow)).StoreUpload(file, "audio");
    ASSERT_FALSE(stored);
    // Named from the root down: the page that shows it must not reveal where
    // the server keeps its files.
    EXPECT_EQ(stored.error().message.find(root_.string()), std::string::npos)
        << stored.error().message;
    // The path below the root is still named, so whoever reads the message can tell which
    // directory failed.
    EXPECT_NE(stored.error().message.find("audio"), std::string::npos) << stored.error().message;
}

// Takes the other way in: the upload comes from a parsed request through the handler's
// saveUploadedFile, with the real clock, where the tests above call MediaStore directly.
class SaveThroughRequest : public UploadTest {
protected:
    // A request whose multipart body has been parsed, as the episode handlers do.
    void prepare(const std::string& body) {
        // Kept in a member because the request holds a pointer to it, which must stay valid for as
        // long as the request is used.
        body_.emplace(body);
        request_.method = "POST";
        request_.path = "/episodes/new";
        request_.target = "/episodes/new";
        // The boundary named here must be the one multipartBody writes, or the parser finds no
        // parts.
        request_.headers.set("Content-Type",
                             "multipart/form-data; boundary=" + std::string(kBoundary));
        request_.body = &*body_;
        request_.multipart_limits = limits_;
        // A failure here leaves prepare() only; the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(request_.parse_multipart(1 << 20));
    }

    std::optional<http::StringBody> body_;
    http::Request request_;
};

TEST_F(SaveThroughRequest, StoresTheFieldsFile) {
    prepare(multipartBody("audio_file", "My Song (Live).MP3", "audio bytes"));
    auto stored = episodes().saveUploadedFile(request_, "audio_file", "audio");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->starts_with("audio/"));
    EXPECT_TRUE(stored->ends_with("_mysonglive.mp3"));
    // The time comes from the real clock and cannot be compared, so the known prefix of 6
    // characters and the known ending are cut off and what is left must be digits.
    std::string digits =
        stored->substr(6, stored->size() - 6 - std::string("_mysonglive.mp3").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_EQ(readFile(root_ / *stored), "audio bytes");
}

TEST_F(SaveThroughRequest, NoFileChosenIsTheMissingFileError) {
    // A browser sends the part with an empty file name when nothing was chosen.
    prepare(multipartBody("image_file", "", ""));
    // The first field is in the form with an empty file name, the second is not in the form at
    // all. Callers must see the same error for both, since no_file() is how they tell a missing
    // file from a failed save.
    for (const char* field : {"image_file", "audio_file"}) {
        auto stored = episodes().saveUploadedFile(request_, field, "images");
        ASSERT_FALSE(stored) << field;
        EXPECT_TRUE(stored.error().no_file()) << field;
        EXPECT_EQ(stored.error().message, "http: no such file");
    }
    // The missing file is noticed before anything is created on disk.
    EXPECT_FALSE(fs::exists(root_ / "images"));
}

// The function reports nothing back, so the test judges it by what is left on disk.
TEST_F(UploadTest, RemoveStaysInsideTheUploadTree) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "x.mp3", "x");
    writeFile(dir_ / "media" / "outside.txt", "keep");
    auto& h = episodes();
    // outside.txt lies one level above the root, so "../outside.txt" and "audio/../../outside.txt"
    // both lead to a real file that would vanish if the path were followed. The empty path and
    // "audio/.." mean the root itself.
    for (const char* path :
         {"", "../outside.txt", "audio/../../outside.txt", "/etc/hostname", "audio/..", ".."}) {
        h.removeUploadedFile(path);
    }
    EXPECT_TRUE(fs::exists(dir_ / "media" / "outside.txt"));
    EXPECT_TRUE(fs::exists(root_ / "audio" / "x.mp3"));
    // A proper path must still work; otherwise a function that removes nothing would pass the
    // checks above.
    h.removeUploadedFile("audio/x.mp3");
    EXPECT_FALSE(fs::exists(root_ / "audio" / "x.mp3"));
    // Already gone: ignored.
    h.removeUploadedFile("audio/x.mp3");
}

class ServeUploadTest : public UploadTest {
protected:
    // Calls ServeUpload directly, with no router or path cleaning before it, so dots, double
    // slashes and NUL bytes reach the handler just as the test wrote them.
    http::ResponseRecorder get(std::string path, const std::string& range = "") {
        http::Request r;
        r.method = "GET";
        // The target is copied before the path is moved from; the other order would leave it with
        // an unspecified value.
        r.target = path;
        r.path = std::move(path);
        if (!range.empty()) {
            r.headers.set("Range", range);
        }
        http::ResponseRecorder w;
        episodes().ServeUpload(w, r);
        return w;
    }

    // What could run as a document is sandboxed; media that plays where it
    // is opened is not. Both may be read by players on other sites.
    static void expectGuardHeaders(const http::ResponseRecorder& w,
                                   const std::string& what,
                                   bool sandboxed = true) {
        EXPECT_EQ(w.sent_header().get("X-Content-Type-Options"), sandboxed ? "nosniff" : "")
            << what;
        EXPECT_EQ(w.sent_header().get("Content-Security-Policy"), sandboxed ? "sandbox" : "")
            << what;
        EXPECT_EQ(w.sent_header().get("Access-Control-Allow-Origin"), "*") << what;
    }
};

TEST_F(ServeUploadTest, InvalidPathsAreRefused) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "a..b.mp3", "x");
    writeFile(dir_ / "media" / "secret.txt", "secret");
    // The std::string elements and the s suffix keep the NUL inside its path. For the last case,
    // what follows "/uploads/" is "/etc/hostname", and joining an absolute path to the root with
    // std::filesystem drops the root.
    const std::string cases[] = {
        "/uploads/..",
        "/uploads/../secret.txt",
        "/uploads/audio/x.mp3\0.txt"s,
        "/uploads//etc/hostname", // would join to an absolute path
    };
    for (const auto& path : cases) {
        auto w = get(path);
        EXPECT_EQ(w.status, 400) << path;
        EXPECT_EQ(w.body, "invalid path\n") << path;
        // Refusals carry the headers too, so they must be set before the path is judged.
        expectGuardHeaders(w, path);
    }
    // ".." anywhere, even inside a name
    auto inside = get("/uploads/audio/a..b.mp3");
    // The file exists, so a 400 shows that the name itself is refused. This is why StoreUpload
    // turns runs of dots into one.
    EXPECT_EQ(inside.status, 400);
    EXPECT_EQ(inside.body, "invalid path\n");
}

TEST_F(ServeUploadTest, ServesStoredFilesWithGuardHeaders) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "1_ep.mp3", "0123456789");
    writeFile(root_ / "audio" / "2_page.html", "<script>alert(1)</script>");

    auto whole = get("/uploads/audio/1_ep.mp3");
    EXPECT_EQ(whole.code(), 200);
    EXPECT_EQ(whole.body, "0123456789");
    expectGuardHeaders(whole, "whole", false);

    // An open range runs from offset 5 to the end: of the ten bytes, the last five are sent with
    // status 206.
    auto half = get("/uploads/audio/1_ep.mp3", "bytes=5-");
    EXPECT_EQ(half.status, 206);
    EXPECT_EQ(half.body, "56789");
    expectGuardHeaders(half, "range", false);

    auto html = get("/uploads/audio/2_page.html");
    EXPECT_EQ(html.code(), 200);
    // The stored page holds a script. It is served, but the sandbox keeps a browser from running
    // it on the site's own origin.
    expectGuardHeaders(html, "html");

    auto missing = get("/uploads/audio/none.html");
    EXPECT_EQ(missing.status, 404);
    expectGuardHeaders(missing, "missing");
}

// Listings were never something a podcaster published: they would show every
// stored name, episodes not yet public included.
TEST_F(ServeUploadTest, DirectoriesAreNotServed) {
    fs::create_directories(root_ / "audio");
    writeFile(root_ / "audio" / "1_ep.mp3", "x");
    // With an index page in place, a file server that answers a directory with its index would
    // return 200 here. The 404 shows that this habit is off too.
    writeFile(root_ / "images" / "index.html", "<p>index</p>");
    for (const char* path :
         {"/uploads/", "/uploads/audio", "/uploads/audio/", "/uploads/images/"}) {
        auto w = get(path);
        EXPECT_EQ(w.status, 404) << path;
        EXPECT_EQ(w.body.find("1_ep.mp3"), std::string::npos) << path;
        // A 404 must not carry the long lifetime of stored media, or a cache could go on answering
        // with it after a file appears.
        EXPECT_EQ(w.sent_header().get("Cache-Control"), "") << path;
        expectGuardHeaders(w, path);
    }
}

TEST_F(ServeUploadTest, CachesKeepStoredMediaAndRevalidateTheCover) {
    writeFile(root_ / "audio" / "1_ep.mp3", "x");
    writeFile(root_ / "images" / "1_art.png", "x");
    writeFile(root_ / "images" / "podcast7.png", "x");
    writeFile(root_ / "images" / "podcast7_old.png", "x");
    // 31536000 seconds are 365 days, which suits names that carry their upload time and so are not
    // reused for other content. podcast7.png keeps its name when its image changes, so caches may
    // hold it for five minutes and must then ask again. The match is on the full name:
    // podcast7_old.png is treated as ordinary media.
    const std::pair<const char*, const char*> cases[] = {
        {"/uploads/audio/1_ep.mp3", "public, max-age=31536000, immutable"},
        {"/uploads/images/1_art.png", "public, max-age=31536000, immutable"},
        {"/uploads/images/podcast7.png", "public, max-age=300, must-revalidate"},
        {"/uploads/images/podcast7_old.png", "public, max-age=31536000, immutable"},
    };
    for (const auto& [path, want] : cases) {
        auto w = get(path);
        EXPECT_EQ(w.code(), 200) << path;
        EXPECT_EQ(w.sent_header().get("Cache-Control"), want) << path;
        // The ETag lets a cache ask whether its copy is still current without fetching the file
        // again, which the cover's must-revalidate depends on.
        EXPECT_FALSE(w.sent_header().get("ETag").empty()) << path;
    }
}

} // namespace

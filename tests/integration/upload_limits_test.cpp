// Uploads as large as the operator allows and no larger: an episode form of
// any size streamed to disk in flat memory; the largest form
// (ECHOMILL_MAX_UPLOAD_MB) and each account's quota (ECHOMILL_QUOTA_MB)
// refused before the body is read when its length tells, otherwise as the
// stream passes them, with nothing stored.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

namespace itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xorshift64*: fast, deterministic bytes that no compressor or dedup can fake.
class ByteStream {
public:
    explicit ByteStream(std::uint64_t seed)
        : state_(seed) {}

    void fill(std::string& out, std::size_t n) {
        out.resize(n);
        for (std::size_t i = 0; i < n; i += 8) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            const std::uint64_t word = state_ * 0x2545F4914F6CDD1DULL;
            std::memcpy(out.data() + i, &word, 8);
        }
    }

private:
    std::uint64_t state_;
};

// FNV-1a over 64-bit words: enough to tell any changed, lost or moved block.
class Digest {
public:
    void add(std::string_view bytes) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, 8);
            hash_ = (hash_ ^ word) * 0x100000001B3ULL;
        }
    }

    [[nodiscard]] std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

std::uint64_t digestOfFile(const fs::path& path, std::uint64_t& size) {
    Digest digest;
    std::ifstream in(path, std::ios::binary);
    std::string buffer(1 << 20, '\0');
    size = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        digest.add(std::string_view(buffer.data(), n));
        size += n;
    }
    return digest.value();
}

// How the client frames the body: with its length, or chunked, as a client
// that can't tell the length beforehand sends it.
enum class Framing { kDeclared, kChunked };

// A form posted by hand on its own connection, its one file's bytes written
// piece by piece: an episode's audio, or the settings form's cover.
class RawUpload {
public:
    struct Options {
        std::string_view target = "/episodes/new";
        std::size_t file_size = 0;
        Framing framing = Framing::kDeclared;
        // Asks before sending the body, as curl does: a refusal before
        // reading then comes instead of "100 Continue".
        bool expect_continue = false;
    };

    RawUpload(const EchomillServer& server, const Browser& podcaster, Options options)
        : options_(std::move(options))
        , connection_(server.connect()) {
        const bool cover = options_.target == "/settings";
        const std::string boundary = "raw-upload-boundary-5d1e";
        form_head_ = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                     (cover ? "podcast_title" : "title") + "\"\r\n\r\nLong Cut\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"" +
                     (cover ? "podcast_image" : "audio_file") + "\"; filename=\"" +
                     (cover ? "cover.png" : "long.mp3") +
                     "\"\r\nContent-Type: " + (cover ? "image/png" : "audio/mpeg") + "\r\n\r\n";
        form_tail_ = "\r\n--" + boundary + "--\r\n";
        const bool chunked = options_.framing == Framing::kChunked;
        head_ = "POST " + std::string(options_.target) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" +
                podcaster.cookie("session").value_or("") +
                "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n" +
                (chunked ? "Transfer-Encoding: chunked\r\n"
                         : "Content-Length: " + std::to_string(declared_length()) + "\r\n") +
                (options_.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    }

    // What Content-Length says (or would say) of the body.
    [[nodiscard]] std::size_t declared_length() const {
        return form_head_.size() + options_.file_size + form_tail_.size();
    }

    // The request head alone, then the form up to the file's bytes.
    bool send_head() { return connection_.write_raw(head_); }

    bool send_form_head() { return send(form_head_); }

    // Bytes of the body, framed as the options say.
    bool send(std::string_view bytes) {
        if (options_.framing == Framing::kDeclared) {
            return connection_.write_raw(bytes);
        }
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return connection_.write_raw(size) && connection_.write_raw(bytes) &&
               connection_.write_raw("\r\n");
    }

    bool send_tail() {
        return send(form_tail_) &&
               (options_.framing == Framing::kDeclared || connection_.write_raw("0\r\n\r\n"));
    }

    // The whole form, file bytes from `file`; stops writing once the server
    // has answered (it refused the form as it arrived).
    void send_all(std::string_view file) {
        if (!send_head() || !send_form_head()) {
            return;
        }
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t at = 0; at < file.size() && !answered(); at += kPiece) {
            if (!send(file.substr(at, kPiece))) {
                return;
            }
        }
        if (!answered()) {
            send_tail();
        }
    }

    [[nodiscard]] bool answered() { return !connection_.silent_for(0ms); }

    [[nodiscard]] Response answer(std::chrono::milliseconds timeout = 60s, bool interim = false) {
        return connection_.read_response("POST", timeout, interim);
    }

    Connection& connection() { return connection_; }

private:
    Options options_;
    Connection connection_;
    std::string head_;
    std::string form_head_;
    std::string form_tail_;
};

// Audio of exactly `size` bytes that the server reads as audio.
std::string audioOf(std::size_t size, std::uint64_t seed) {
    return samples::Mp3Over(RandomBytes(size, seed));
}

class UploadLimits : public ::testing::Test {
protected:
    void start(std::vector<EnvVar> env) {
        server_.emplace(ServerOptions{.env = std::move(env)});
        podcaster_.emplace(*server_);
        ASSERT_TRUE(podcaster_->sign_up("ada@example.com", "correct horse"));
    }

    EchomillServer& server() { return *server_; }

    Browser& podcaster() { return *podcaster_; }

    // Creates an episode with `audio`, which must be stored, and returns its id.
    std::string created(Browser& browser, const std::string& audio) {
        Multipart form;
        form.field("title", "Kept").file("audio_file", "kept.mp3", audio, "audio/mpeg");
        const Response response = browser.post_multipart("/episodes/new", form);
        EXPECT_EQ(response.status, 303) << response;
        return TestDb(server_->db_path()).scalar("SELECT max(id) FROM episodes").value_or("");
    }

    [[nodiscard]] std::string episodeCount() {
        return TestDb(server_->db_path()).scalar("SELECT count(*) FROM episodes").value_or("");
    }

    // The stored files of a category, by name.
    [[nodiscard]] std::vector<std::string> files(std::string_view category) {
        std::vector<std::string> names;
        const fs::path dir = server_->upload_dir() / category;
        if (fs::exists(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The dashboard's line on stored media ("Storage: 4.2 MB of 10 MB used").
    [[nodiscard]] std::string storageLine(Browser& browser) {
        const std::string page = browser.get("/").body;
        std::smatch found;
        return std::regex_search(page, found, std::regex(R"(Storage: ([^<]*)</p>)"))
                   ? found[1].str()
                   : "";
    }

    std::optional<EchomillServer> server_;
    std::optional<Browser> podcaster_;
};

TEST_F(UploadLimits, AnEpisodeFormOfAnySizeIsStoredIntactInFlatMemory) {
    // Under AddressSanitizer freed memory waits in a 256 MiB quarantine,
    // which streaming 600 MiB shows as memory the server does not hold; a
    // small one keeps the story about the server. Other builds ignore it.
    start({{"ASAN_OPTIONS", "quarantine_size_mb=16"}});
    const std::uint64_t before = PeakMemoryKiB(server().pid());
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    constexpr std::size_t kSize = 600 * kChunk; // three times the memory budget's worth
    RawUpload upload(server(), podcaster(), {.file_size = kSize});
    ASSERT_TRUE(upload.send_head() && upload.send_form_head());
    ByteStream stream(42);
    Digest sent;
    std::string chunk;
    // Noise between a second of MP3 frames at each end: audio to a reader,
    // which finds the first frame at the start and the last one at the end.
    const std::string frames = samples::Mp3(1);
    for (std::size_t done = 0; done < kSize; done += kChunk) {
        stream.fill(chunk, kChunk);
        if (done == 0) {
            chunk.replace(0, frames.size(), frames);
        }
        if (done + kChunk >= kSize) {
            chunk.replace(chunk.size() - frames.size(), frames.size(), frames);
        }
        sent.add(chunk);
        ASSERT_TRUE(upload.send(chunk)) << upload.connection().error();
    }
    ASSERT_TRUE(upload.send_tail());
    const Response response = upload.answer(120s);
    ASSERT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"), "/?success=episode+created");

    const std::string audio_path =
        TestDb(server().db_path()).scalar("SELECT audio_path FROM episodes").value_or("");
    EXPECT_TRUE(std::regex_match(audio_path, std::regex("audio/[0-9]+_long\\.mp3")));
    std::uint64_t size = 0;
    EXPECT_EQ(digestOfFile(server().upload_dir() / audio_path, size), sent.value());
    EXPECT_EQ(size, kSize);
    // The upload went through the server without being held in its memory
    // (measured as growth: the sanitizers' build starts near 95 MiB).
    EXPECT_LT(PeakMemoryKiB(server().pid()) - before, 48U * 1024U);
    // Without a quota the dashboard shows the total alone.
    EXPECT_EQ(storageLine(podcaster()), "629 MB used");
}

// Each form past the largest upload, and how its refusal reads.
struct Refusal {
    const char* name;
    RawUpload::Options upload;
    int status;
    // In the body, or for a redirect the Location.
    std::string says;
};

// Sends each case's form and checks its answer: a declared length is
// refused before a byte of the body is asked for; a chunked one once the
// stream passes the limit.
void expectRefused(const EchomillServer& server, const Browser& podcaster, const Refusal& c) {
    RawUpload upload(server, podcaster, c.upload);
    Response response;
    if (c.upload.expect_continue) {
        ASSERT_TRUE(upload.send_head()) << c.name;
        response = upload.answer(10s, true);
    } else {
        upload.send_all(audioOf(c.upload.file_size, 3));
        response = upload.answer();
    }
    EXPECT_EQ(response.status, c.status) << c.name << "\n" << response;
    const std::string& where = c.status == 303 ? response.header("Location") : response.body;
    EXPECT_NE(where.find(c.says), std::string::npos) << c.name << "\n" << response;
}

TEST_F(UploadLimits, AFormPastTheLargestUploadIsRefusedNamingItAndNothingIsStored) {
    start({{"ECHOMILL_MAX_UPLOAD_MB", "5"}});
    const std::string edit = "/episodes/edit?id=" + created(podcaster(), audioOf(1'000'000, 1));
    const std::vector<std::string> stored = files("audio");
    const std::string page = podcaster().get("/episodes/new").body;
    EXPECT_NE(page.find(R"(data-max-upload="5000000" data-too-large="File too large (max 5 MB).")"),
              std::string::npos)
        << "the page's script checks chosen files against the limit";

    constexpr std::size_t kOver = 5'200'000;
    const Refusal cases[] = {
        {"declared, new episode",
         {.file_size = kOver, .expect_continue = true},
         413,
         "File too large (max 5 MB)."},
        {"chunked, new episode",
         {.file_size = kOver, .framing = Framing::kChunked},
         413,
         "File too large (max 5 MB)."},
        {"declared, edit",
         {.target = edit, .file_size = kOver, .expect_continue = true},
         413,
         "File too large (max 5 MB)."},
        {"chunked, edit",
         {.target = edit, .file_size = kOver, .framing = Framing::kChunked},
         413,
         "File too large (max 5 MB)."},
        {"declared, cover",
         {.target = "/settings", .file_size = kOver, .expect_continue = true},
         303,
         "/?error=File+too+large+%28max+5+MB%29."},
    };
    for (const Refusal& c : cases) {
        expectRefused(server(), podcaster(), c);
    }
    EXPECT_EQ(episodeCount(), "1");
    EXPECT_EQ(files("audio"), stored);
    EXPECT_TRUE(files("images").empty());

    // Just within the limit, text and framing included, the form is taken.
    const std::string within = audioOf(4'900'000, 2);
    RawUpload upload(server(), podcaster(), {.file_size = within.size()});
    upload.send_all(within);
    EXPECT_EQ(upload.answer().status, 303);
    EXPECT_EQ(episodeCount(), "2");
}

TEST_F(UploadLimits, AnUploadPastTheQuotaIsRefusedWithTheRoomLeftAndNothingIsStored) {
    start({{"ECHOMILL_QUOTA_MB", "10"}});
    EXPECT_EQ(storageLine(podcaster()), "0 bytes of 10 MB used");
    const std::string edit = "/episodes/edit?id=" + created(podcaster(), audioOf(4'200'000, 1));
    EXPECT_EQ(storageLine(podcaster()), "4.2 MB of 10 MB used");
    const std::string page = podcaster().get("/episodes/new").body;
    EXPECT_NE(page.find(R"(data-room="5800000" data-over-quota="Not enough room in your storage: )"
                        R"(5.8 MB of your 10 MB is left.")"),
              std::string::npos)
        << "the page's script checks chosen files against the room";
    const std::vector<std::string> stored = files("audio");

    const std::string says = "Not enough room in your storage: 5.8 MB of your 10 MB is left.";
    // Past the room by more than a form's text and framing may take of it,
    // so the declared length alone tells.
    constexpr std::size_t kOver = 6'200'000;
    const Refusal cases[] = {
        {"declared, new episode", {.file_size = kOver, .expect_continue = true}, 413, says},
        {"chunked, new episode", {.file_size = kOver, .framing = Framing::kChunked}, 413, says},
        {"declared, edit",
         {.target = edit, .file_size = kOver, .expect_continue = true},
         413,
         says},
        {"chunked, cover",
         {.target = "/settings", .file_size = kOver, .framing = Framing::kChunked},
         303,
         "/?error=Not+enough+room+in+your+storage%3A+5.8+MB+of+your+10+MB+is+left."},
    };
    for (const Refusal& c : cases) {
        expectRefused(server(), podcaster(), c);
    }
    EXPECT_EQ(episodeCount(), "1");
    EXPECT_EQ(files("audio"), stored);
    EXPECT_TRUE(files("images").empty());
    EXPECT_EQ(storageLine(podcaster()), "4.2 MB of 10 MB used");

    // Another account's room is its own, to the last byte; once it is full,
    // forms without files still save.
    Browser other(server());
    ASSERT_TRUE(other.sign_up("grace@example.com", "correct horse"));
    const std::string full = "/episodes/edit?id=" + created(other, audioOf(10'000'000, 4));
    EXPECT_EQ(storageLine(other), "10 MB of 10 MB used");
    Multipart renamed;
    renamed.field("title", "Renamed").field("description", "").file("audio_file", "", "");
    const Response edited = other.post_multipart(full, renamed);
    EXPECT_EQ(edited.status, 303) << edited;
    EXPECT_EQ(edited.header("Location"), "/?success=episode+updated");
    Multipart settings;
    settings.field("podcast_title", "Full Show").file("podcast_image", "", "");
    const Response saved = other.post_multipart("/settings", settings);
    EXPECT_EQ(saved.status, 303) << saved;
    EXPECT_EQ(saved.header("Location").find("/?error"), std::string::npos) << saved;
}

TEST_F(UploadLimits, OfTwoUploadsRacingForTheLastRoomOneIsStoredAndTheOtherRefused) {
    start({{"ECHOMILL_QUOTA_MB", "10"}});
    created(podcaster(), audioOf(4'200'000, 1));
    const std::string first_audio = audioOf(4'000'000, 5);

    // Declared: the first form's length is held for it once the server asks
    // for its body, so the second is refused before it is read, told the
    // room the first leaves.
    RawUpload first(
        server(), podcaster(), {.file_size = first_audio.size(), .expect_continue = true});
    ASSERT_TRUE(first.send_head());
    ASSERT_EQ(first.answer(10s, true).status, 100);
    RawUpload second(server(), podcaster(), {.file_size = 4'000'000, .expect_continue = true});
    ASSERT_TRUE(second.send_head());
    const Response refused = second.answer(10s, true);
    EXPECT_EQ(refused.status, 413) << refused;
    // 5.8 MB less the first form's declared length, its text and framing too.
    ASSERT_LT(first.declared_length(), 4'050'000U);
    EXPECT_NE(refused.body.find("Not enough room in your storage: 1.8 MB of your 10 MB is left."),
              std::string::npos)
        << refused;
    ASSERT_TRUE(first.send_form_head() && first.send(first_audio) && first.send_tail());
    EXPECT_EQ(first.answer().status, 303);
    EXPECT_EQ(storageLine(podcaster()), "8.2 MB of 10 MB used");
    EXPECT_EQ(episodeCount(), "2");

    // Chunked, written in turns: whichever passes the room first is refused
    // as its stream does, and the other is stored.
    Browser other(server());
    ASSERT_TRUE(other.sign_up("grace@example.com", "correct horse"));
    const std::string audio[2] = {audioOf(6'000'000, 6), audioOf(6'000'000, 7)};
    std::vector<RawUpload> uploads;
    uploads.reserve(2);
    for (const std::string& bytes : audio) {
        uploads.emplace_back(
            server(),
            other,
            RawUpload::Options{.file_size = bytes.size(), .framing = Framing::kChunked});
        ASSERT_TRUE(uploads.back().send_head() && uploads.back().send_form_head());
    }
    constexpr std::size_t kPiece = 256 * 1024;
    bool open[2] = {true, true};
    for (std::size_t at = 0; at < audio[0].size(); at += kPiece) {
        for (int i = 0; i < 2; ++i) {
            open[i] = open[i] && !uploads[i].answered() &&
                      uploads[i].send(std::string_view(audio[i]).substr(at, kPiece));
        }
    }
    std::vector<int> statuses;
    std::string refusal;
    for (int i = 0; i < 2; ++i) {
        if (open[i] && !uploads[i].answered()) {
            uploads[i].send_tail();
        }
        const Response response = uploads[i].answer();
        statuses.push_back(response.status);
        if (response.status == 413) {
            refusal = response.body;
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{303, 413}));
    EXPECT_TRUE(std::regex_search(
        refusal,
        std::regex(
            R"(Not enough room in your storage: [0-9.]+ (bytes|KB|MB) of your 10 MB is left\.)")))
        << refusal;
    EXPECT_EQ(storageLine(other), "6 MB of 10 MB used");
    EXPECT_EQ(episodeCount(), "3");
}

} // namespace
} // namespace itest

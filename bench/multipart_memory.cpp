// Streams one large generated file part through ParseMultipart into a spool
// directory and prints peak memory and throughput beside a plain file write
// of the same bytes. Usage: bench_multipart_memory [bytes[K|M|G]] [spool dir] [rounds]
#include "http/body.hpp"
#include "http/multipart.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The generated body, the Content-Type header in parseSeconds and the check in main all use this
// value, so they cannot disagree about the delimiter.
constexpr std::string_view kBoundary = "----EchomillBenchBoundary7MA4YWxkTrZu0gW";
// The file content is one block of this size over and over, so the source needs 1 MiB whatever
// size is asked for.
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kBudget = 200 * 1024 * 1024;

// Incompressible bytes, with '\r' and '-' as often as in any binary file.
std::string randomBlock() {
    std::string block(kBlock, '\0');
    // A xorshift generator with a fixed seed yields the same bytes on each run. The seed must not
    // be zero, because shifts and xors of zero stay zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return block;
}

// The body of an episode upload, produced as it is read and never held whole.
class GeneratedBody : public http::BodySource {
public:
    // Keeps a reference to the block, so the block must outlive this object.
    GeneratedBody(const std::string& block, std::uint64_t file_bytes)
        : block_(block)
        , file_bytes_(file_bytes) {
        std::string b(kBoundary);
        head_ = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nPilot\r\n--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"audio_file\"; filename=\"big.mp3\"\r\n"
                "Content-Type: audio/mpeg\r\n\r\n";
        // The leading line break belongs to the delimiter and not to the file, so the file part is
        // exactly file_bytes_ long.
        tail_ = "\r\n--" + b + "--\r\n";
    }

    http::Result<std::size_t> read(std::span<char> buffer) override {
        std::size_t n = 0;
        // Carries on over the seams between head, content and tail, so a buffer comes back short
        // only at the end of the body; after that, reads return 0.
        while (n < buffer.size()) {
            std::size_t got = next(buffer.subspan(n));
            if (got == 0) {
                break;
            }
            n += got;
        }
        return n;
    }

    // Only the file content, for the plain write that sets the baseline.
    std::size_t nextContent(std::span<char> buffer) {
        std::uint64_t left = file_bytes_ - content_done_;
        std::size_t offset = content_done_ % kBlock;
        // The copy stops at the buffer's end, the file's end or the block's end, whichever is
        // nearest. With 1,048,000 bytes done and a 64 KiB buffer, only 576 are left in the block,
        // so 576 are copied and the next call starts at offset 0. Returns 0 once the file is
        // complete.
        std::size_t n = std::min<std::uint64_t>({buffer.size(), left, kBlock - offset});
        std::memcpy(buffer.data(), block_.data() + offset, n);
        content_done_ += n;
        return n;
    }

private:
    std::size_t next(std::span<char> buffer) {
        // The three counters alone decide which piece is due. For a file of 0 bytes the tail
        // follows the head at once.
        if (head_done_ < head_.size()) {
            return copyOut(head_, head_done_, buffer);
        }
        if (content_done_ < file_bytes_) {
            return nextContent(buffer);
        }
        return copyOut(tail_, tail_done_, buffer);
    }

    static std::size_t copyOut(const std::string& s, std::size_t& done, std::span<char> buffer) {
        // Advances the caller's counter, so a piece cut off by a small buffer resumes where it
        // stopped; a finished piece gives 0.
        std::size_t n = std::min(buffer.size(), s.size() - done);
        std::memcpy(buffer.data(), s.data() + done, n);
        done += n;
        return n;
    }

    const std::string& block_;
    std::uint64_t file_bytes_;
    std::string head_;
    std::string tail_;
    std::size_t head_done_ = 0;
    std::uint64_t content_done_ = 0;
    std::size_t tail_done_ = 0;
};

std::uint64_t parseSize(std::string_view text) {
    std::uint64_t scale = 1;
    // Only the capital letters K, M and G scale: "2G" becomes 2 * 2^30 = 2147483648. An empty text
    // has no last character to look at, hence the '\0'.
    switch (text.empty() ? '\0' : text.back()) {
    case 'K':
        scale = 1ULL << 10;
        break;
    case 'M':
        scale = 1ULL << 20;
        break;
    case 'G':
        scale = 1ULL << 30;
        break;
    default:
        break;
    }
    if (scale != 1) {
        text.remove_suffix(1);
    }
    return std::strtoull(std::string(text).c_str(), nullptr, 10) * scale;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double megabytesPerSecond(std::uint64_t bytes, double secs) {
    // Decimal megabytes, unlike the MiB that main prints for sizes: 2 GiB in one second is 2147.5
    // MB/s.
    return bytes / 1e6 / secs;
}

// Peak resident set size of the process, in KiB.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the kernel's high-water mark in KiB, which does not fall when memory is freed.
        // getrusage, in KiB too on Linux, stands in when the line is not found.
        if (line.starts_with("VmHWM:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The same bytes written to a new file in the same directory, 64 KiB a call.
double
plainWriteSeconds(const std::string& block, std::uint64_t bytes, const std::filesystem::path& dir) {
    std::string path = (dir / "plain-XXXXXX").string();
    // mkstemp writes the chosen name over the X's, so it needs the writable buffer, and the unlink
    // below uses the changed path.
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(1);
    }
    GeneratedBody source(block, bytes);
    std::string buffer(kWriteChunk, '\0');
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::size_t n = source.nextContent(buffer);
        if (n == 0) {
            break;
        }
        // A short write also ends the run, since the baseline must cover all the bytes.
        if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
            std::perror("write");
            std::exit(1);
        }
    }
    ::close(fd);
    // The clock covers generating, writing and closing, but not the removal. Nothing is synced, so
    // bytes may still be in the page cache.
    double secs = seconds(std::chrono::steady_clock::now() - start);
    ::unlink(path.c_str());
    return secs;
}

double
parseSeconds(const std::string& block, std::uint64_t bytes, const std::filesystem::path& dir) {
    http::MultipartLimits limits;
    limits.spool_dir = dir;
    GeneratedBody body(block, bytes);
    std::string content_type = "multipart/form-data; boundary=" + std::string(kBoundary);
    auto start = std::chrono::steady_clock::now();
    auto form = http::ParseMultipart(body, content_type, kBudget, limits);
    double secs = seconds(std::chrono::steady_clock::now() - start);
    if (!form) {
        std::fprintf(stderr, "parse failed: %s\n", form.error().message.c_str());
        std::exit(1);
    }
    http::FormFile* file = form->file("audio_file");
    struct stat spooled{};
    // Proves that the timed parse really put the whole file on disk; a part kept in memory ends
    // the run too. The null check has to come first.
    if (file == nullptr || file->in_memory() || file->size() != bytes ||
        ::fstat(file->spool_fd(), &spooled) != 0 ||
        static_cast<std::size_t>(spooled.st_size) != bytes) {
        std::fprintf(stderr, "spooled file is not the uploaded one\n");
        std::exit(1);
    }
    return secs; // the form's end removes the spooled file
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: index 2 of 4. The list must
    // not be empty, which main ensures with at least one round.
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t bytes = argc > 1 ? parseSize(argv[1]) : (2ULL << 30);
    std::filesystem::path dir =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::string block = randomBlock();
    // The delimiter inside the content would end the file part early.
    if (block.find("\r\n--" + std::string(kBoundary)) != std::string::npos) {
        std::fprintf(stderr, "generated content contains the delimiter\n");
        return 1;
    }
    // Taken after the block is made, so the block counts in both figures.
    long rss_before = peakRssKiB();
    // Interleaved, so both see the same state of the page cache and the disk.
    std::vector<double> plain;
    std::vector<double> parse;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(plainWriteSeconds(block, bytes, dir));
        parse.push_back(parseSeconds(block, bytes, dir));
    }
    long rss_peak = peakRssKiB();
    // The best rate comes from the shortest time.
    double plain_best = *std::min_element(plain.begin(), plain.end());
    double parse_best = *std::min_element(parse.begin(), parse.end());
    std::printf(
        "file part:        %.2f MiB into %s, %d rounds\n", bytes / 1048576.0, dir.c_str(), rounds);
    std::printf("multipart parse:  best %.1f MB/s, median %.1f MB/s\n",
                megabytesPerSecond(bytes, parse_best),
                megabytesPerSecond(bytes, median(parse)));
    std::printf("plain write:      best %.1f MB/s, median %.1f MB/s\n",
                megabytesPerSecond(bytes, plain_best),
                megabytesPerSecond(bytes, median(plain)));
    // Times are divided as plain over parse, so 2.0 s against 2.5 s prints 0.80, and 1.00 means
    // parsing is as fast as the plain write.
    std::printf("ratio:            best %.2f, median %.2f of plain write\n",
                plain_best / parse_best,
                median(plain) / median(parse));
    std::printf("peak RSS:         %.1f MiB (%.1f MiB before parsing; goal < 64 MiB)\n",
                rss_peak / 1024.0,
                rss_before / 1024.0);
    // 65536 KiB or more gives status 2, apart from the 1 of a failed run, so a script can tell a
    // missed memory goal from an error.
    return rss_peak < 64 * 1024 ? 0 : 2;
}

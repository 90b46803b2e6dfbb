/*
 * Reads the pixel size of PNG, JPEG and WebP images from their headers, without decoding the
 * picture, and judges whether a cover's size suits directories. Each format has a reader in
 * kImageKinds that returns nothing for bytes it does not recognize, so callers try them in turn.
 * ReadImageFacts writes its finding as a line of text; probeImageAt gets such a line through
 * RunProbe and parseImageLine turns it back into an ImageFormat.
 */
#include "handler/image_size.hpp"

#include "handler/files.hpp"
#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace handler {

namespace {

constexpr int kMinSide = 1400;
constexpr int kMaxSide = 3000;
// A JPEG's frame header follows its metadata segments; past this many the
// file is not one a camera or editor writes.
constexpr int kMaxSegments = 512;

bool readAt(int fd, off_t offset, void* buffer, std::size_t size) {
    // A short read counts as failure, so a file that ends inside a header is not judged by the
    // zeros left in the buffer. pread also leaves the descriptor's offset alone, so each reader
    // can start from byte 0.
    return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

std::uint32_t bigEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // The bytes 05 78 give 5 * 256 + 120 = 1400. Four bytes are the most the result can hold.
        value = (value << 8) | bytes[i];
    }
    return value;
}

std::optional<PixelSize> pngSize(int fd) {
    // Signature, then the IHDR chunk: length, "IHDR", width, height.
    std::array<unsigned char, 24> head{};
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!readAt(fd, 0, head.data(), head.size()) ||
        std::memcmp(head.data(), kSignature, sizeof kSignature) != 0 ||
        std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    // The width starts at 16: 8 bytes of signature, 4 of chunk length, 4 of "IHDR". The mask
    // clears the top bit so that the value fits an int and cannot turn negative.
    return PixelSize{static_cast<int>(bigEndian(head.data() + 16, 4) & 0x7fffffff),
                     static_cast<int>(bigEndian(head.data() + 20, 4) & 0x7fffffff)};
}

// Start-of-frame markers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
bool startOfFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, with no length after them.
bool standalone(unsigned char marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
}

std::optional<PixelSize> jpegSize(int fd) {
    std::array<unsigned char, 2> soi{};
    if (!readAt(fd, 0, soi.data(), soi.size()) || soi[0] != 0xFF || soi[1] != 0xD8) {
        return std::nullopt;
    }
    off_t at = 2;
    // Each turn moves forward by at least one byte. Fill bytes and standalone markers use up turns
    // too, so the limit bounds the reads whatever the file holds.
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        std::array<unsigned char, 9> head{};
        if (!readAt(fd, at, head.data(), 2) || head[0] != 0xFF) {
            return std::nullopt;
        }
        const unsigned char marker = head[1];
        if (marker == 0xFF) { // fill byte before a marker
            at += 1;
            continue;
        }
        if (standalone(marker)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) { // end of image or scan data: no frame header
            return std::nullopt;
        }
        // A frame header needs seven more bytes: length (2), precision (1), height (2) and width
        // (2). Other segments need just their length to be skipped.
        if (!readAt(fd, at + 2, head.data() + 2, startOfFrame(marker) ? 7 : 2)) {
            return std::nullopt;
        }
        const std::uint32_t length = bigEndian(head.data() + 2, 2);
        // The length counts its own two bytes, so a smaller value cannot be valid.
        if (length < 2) {
            return std::nullopt;
        }
        if (startOfFrame(marker)) {
            // Length, precision, height, width.
            return PixelSize{static_cast<int>(bigEndian(head.data() + 7, 2)),
                             static_cast<int>(bigEndian(head.data() + 5, 2))};
        }
        // Two bytes for the marker, then the length, which includes itself: a segment at 2 with
        // length 16 puts the next marker at 20.
        at += 2 + static_cast<off_t>(length);
    }
    return std::nullopt;
}

std::uint32_t littleEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// RIFF, "WEBP", then the first chunk: a lossy frame ("VP8 "), a lossless one
// ("VP8L") or the extended header ("VP8X") with the canvas size.
std::optional<PixelSize> webpSize(int fd) {
    // 12 bytes of RIFF header, 8 of chunk header and the first 10 of chunk data, as far as the
    // sizes below reach.
    std::array<unsigned char, 30> head{};
    if (!readAt(fd, 0, head.data(), head.size()) || std::memcmp(head.data(), "RIFF", 4) != 0 ||
        std::memcmp(head.data() + 8, "WEBP", 4) != 0) {
        return std::nullopt;
    }
    const unsigned char* chunk = head.data() + 12;
    const unsigned char* data = chunk + 8;
    if (std::memcmp(chunk, "VP8 ", 4) == 0 && data[3] == 0x9d && data[4] == 0x01 &&
        data[5] == 0x2a) {
        // The sides are 14 bits each; the two bits above them hold a scaling hint and are masked
        // off.
        return PixelSize{static_cast<int>(littleEndian(data + 6, 2) & 0x3fff),
                         static_cast<int>(littleEndian(data + 8, 2) & 0x3fff)};
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0 && data[0] == 0x2f) {
        const std::uint32_t bits = littleEndian(data + 1, 4);
        // Each side is stored less one in 14 bits, the height right above the width: 1399 in the
        // low bits means 1400 pixels wide.
        return PixelSize{static_cast<int>((bits & 0x3fff) + 1),
                         static_cast<int>(((bits >> 14) & 0x3fff) + 1)};
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        // Four bytes of flags and reserved bits come first, then each side less one in three
        // bytes: B7 0B 00 is 2999, so 3000 pixels.
        return PixelSize{static_cast<int>(littleEndian(data + 4, 3) + 1),
                         static_cast<int>(littleEndian(data + 7, 3) + 1)};
    }
    return std::nullopt;
}

struct ImageKind {
    std::optional<PixelSize> (*size)(int fd);
    std::string_view extension;
};

constexpr std::array<ImageKind, 3> kImageKinds = {{
    {pngSize, ".png"},
    {jpegSize, ".jpg"},
    {webpSize, ".webp"},
}};

// The helper's answer for an image: "ok <extension> <width> <height>".
std::optional<ImageFormat> parseImageLine(std::string_view rest) {
    std::array<std::string_view, 3> words;
    for (std::string_view& word : words) {
        // Missing words come out empty and fail the number check below; a fourth word stays in
        // rest, and the line is refused for it.
        const std::size_t space = rest.find(' ');
        word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const auto kind = std::ranges::find(kImageKinds, words[0], &ImageKind::extension);
    ImageFormat format{.extension = {}, .size = {}};
    for (auto [word, side] :
         {std::pair{words[1], &format.size.width}, std::pair{words[2], &format.size.height}}) {
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *side);
        if (word.empty() || ec != std::errc() || end != word.data() + word.size() || *side <= 0) {
            return std::nullopt;
        }
    }
    if (kind == kImageKinds.end() || !rest.empty()) {
        return std::nullopt;
    }
    // Taken from the table because words[0] is only a view into the line being parsed.
    format.extension = kind->extension;
    return format;
}

} // namespace

// Returns the size as the header states it, so a side may be 0; ReadImageFacts passes over such a
// size.
std::optional<PixelSize> ReadImageSize(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    for (const ImageKind& kind : kImageKinds) {
        if (auto size = kind.size(fd.get())) {
            return size;
        }
    }
    return std::nullopt;
}

std::string ReadImageFacts(int fd) {
    for (const ImageKind& kind : kImageKinds) {
        if (auto size = kind.size(fd); size && size->width > 0 && size->height > 0) {
            return ProbeAccepted(
                fmt::format("{} {} {}", kind.extension, size->width, size->height));
        }
    }
    std::array<char, 512> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got <= 0) {
        return ProbeRefused("an empty file");
    }
    // No reader gave a usable size, so the refusal is worded from up to 512 leading bytes.
    return ProbeRefused(SniffedFound(std::string_view(head.data(), static_cast<std::size_t>(got))));
}

namespace {

std::expected<ImageFormat, MediaRefusal> probeImageAt(const UniqueFd& fd) {
    auto facts = RunProbe("image", fd.get());
    if (!facts) {
        return std::unexpected(std::move(facts.error()));
    }
    if (auto format = parseImageLine(*facts)) {
        return *format;
    }
    // The probe answered, but not with a line that parses, so there is no reason to pass on.
    return std::unexpected(MediaRefusal{});
}

} // namespace

std::expected<ImageFormat, MediaRefusal> ProbeImage(const http::FormFile& file) {
    // The temporary descriptor lives until the full expression ends, so it stays open while the
    // probe runs.
    return probeImageAt(ReadOnlyCopy(file));
}

std::expected<ImageFormat, MediaRefusal> ProbeImageFile(const std::filesystem::path& file) {
    return probeImageAt(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
}

std::string NotImageMessage(const MediaRefusal& refusal) {
    return RefusalMessage("That file is not an image we can read", refusal);
}

bool DirectoryCoverSize(const PixelSize& size) {
    // Both bounds are included: 1400 × 1400 and 3000 × 3000 pass, 1400 × 1401 does not.
    return size.width == size.height && size.width >= kMinSide && size.width <= kMaxSide;
}

std::string CoverWarning(const std::optional<PixelSize>& size) {
    if (!size) {
        return fmt::format("Directories need a PNG or JPEG cover, square, {} to {} pixels a side; "
                           "this cover's size could not be read.",
                           kMinSide,
                           kMaxSide);
    }
    if (DirectoryCoverSize(*size)) {
        // An empty text means there is nothing to warn about.
        return {};
    }
    return fmt::format("Directories need a square cover, {} to {} pixels a side; this one is "
                       "{} × {} pixels.",
                       kMinSide,
                       kMaxSide,
                       size->width,
                       size->height);
}

} // namespace handler

#include "handler/image_size.hpp"

#include "handler/files.hpp"

#include <array>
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
    return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

std::uint32_t bigEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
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
        if (!readAt(fd, at + 2, head.data() + 2, startOfFrame(marker) ? 7 : 2)) {
            return std::nullopt;
        }
        const std::uint32_t length = bigEndian(head.data() + 2, 2);
        if (length < 2) {
            return std::nullopt;
        }
        if (startOfFrame(marker)) {
            // Length, precision, height, width.
            return PixelSize{static_cast<int>(bigEndian(head.data() + 7, 2)),
                             static_cast<int>(bigEndian(head.data() + 5, 2))};
        }
        at += 2 + static_cast<off_t>(length);
    }
    return std::nullopt;
}

} // namespace

std::optional<PixelSize> ReadImageSize(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    if (auto size = pngSize(fd.get())) {
        return size;
    }
    return jpegSize(fd.get());
}

bool DirectoryCoverSize(const PixelSize& size) {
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

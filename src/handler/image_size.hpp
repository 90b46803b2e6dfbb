// The pixel size of an image, read from its PNG, JPEG or WebP header (for
// uploads, in the probe helper process), and the shape directories ask of a
// podcast cover.
#pragma once

#include "handler/media_probe.hpp"
#include "http/multipart.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

struct PixelSize {
    int width = 0;
    int height = 0;
};

// From the PNG header, the JPEG frame header or the WebP frame header;
// nullopt for any other file or a header cut short. Reads a few bytes per
// JPEG segment, never the image.
[[nodiscard]] std::optional<PixelSize> ReadImageSize(const std::filesystem::path& file);

// The kind of image a file's bytes turned out to be.
struct ImageFormat {
    std::string_view extension; // ".png", ".jpg" or ".webp"
    PixelSize size;
};

// The kind and size of an uploaded image, read by the probe helper: a PNG,
// JPEG or WebP whose size can be read, or a refusal.
[[nodiscard]] std::expected<ImageFormat, MediaRefusal> ProbeImage(const http::FormFile& file);

// The same for a file on disk.
[[nodiscard]] std::expected<ImageFormat, MediaRefusal>
ProbeImageFile(const std::filesystem::path& file);

// In the helper: the line it answers with ("ok .png 1400 1400" or "no text/plain").
[[nodiscard]] std::string ReadImageFacts(int fd);

// What an image field says of a file that is not an image we can read:
// "That file is not an image we can read (found: text/plain)".
[[nodiscard]] std::string NotImageMessage(const MediaRefusal& refusal);

// Directories list only square covers from 1400 to 3000 pixels a side.
[[nodiscard]] bool DirectoryCoverSize(const PixelSize& size);

// The dashboard's warning about a cover directories would refuse; "" when none.
[[nodiscard]] std::string CoverWarning(const std::optional<PixelSize>& size);

} // namespace handler

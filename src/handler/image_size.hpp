// The pixel size of a stored cover, read from its PNG or JPEG header, and the
// shape directories ask of a podcast cover.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace handler {

struct PixelSize {
    int width = 0;
    int height = 0;
};

// From the PNG header or the JPEG frame header; nullopt for any other file
// or a header cut short. Reads a few bytes per JPEG segment, never the image.
[[nodiscard]] std::optional<PixelSize> ReadImageSize(const std::filesystem::path& file);

// Directories list only square covers from 1400 to 3000 pixels a side.
[[nodiscard]] bool DirectoryCoverSize(const PixelSize& size);

// The dashboard's warning about a cover directories would refuse; "" when none.
[[nodiscard]] std::string CoverWarning(const std::optional<PixelSize>& size);

} // namespace handler

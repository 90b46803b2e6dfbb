// The POSIX tar format (ustar, with pax extended headers for what ustar's
// fields can't hold), written a member at a time so an archive can be sent
// as it is made: each member is its header block(s), its bytes, then zeros
// up to the next 512-byte block; two zero blocks end the archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace handler {

inline constexpr std::uint64_t kTarBlock = 512;

struct TarMember {
    std::string_view name; // "show/uploads/audio/x.mp3": relative, '/' between parts
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch
};

// The header block(s) of a regular file: one ustar block, after a pax
// header when the name or the size does not fit ustar's fields.
[[nodiscard]] std::string TarHeader(const TarMember& member);

// Zeros that round `size` up to whole blocks.
[[nodiscard]] std::string_view TarPadding(std::uint64_t size);

// What ends the archive: two zero blocks.
[[nodiscard]] std::string_view TarEnd();

// Every byte a member takes in the archive: headers, contents, padding.
[[nodiscard]] std::uint64_t TarMemberBytes(const TarMember& member);

} // namespace handler

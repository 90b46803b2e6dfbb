#include "handler/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace handler {

namespace {

constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;
// The largest size ustar's twelve octal digits (eleven and a NUL) can hold.
constexpr std::uint64_t kUstarSizeLimit = (std::uint64_t{1} << 33) - 1;
constexpr std::array<char, 2 * kTarBlock> kZeros{};

// Field offsets of the ustar header.
constexpr std::size_t kModeAt = 100;
constexpr std::size_t kUidAt = 108;
constexpr std::size_t kGidAt = 116;
constexpr std::size_t kSizeAt = 124;
constexpr std::size_t kMtimeAt = 136;
constexpr std::size_t kChecksumAt = 148;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kVersionAt = 263;
constexpr std::size_t kPrefixAt = 345;

// `width` - 1 octal digits and a NUL; the value must fit.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// How a name goes into ustar's prefix and name fields, split at a '/';
// `fits` is false when it can't (a pax header then carries it).
struct UstarName {
    std::string_view prefix;
    std::string_view name;
    bool fits = false;
};

UstarName splitName(std::string_view name) {
    if (name.size() <= kNameField) {
        return {{}, name, true};
    }
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
        if (slash > kPrefixField) {
            break;
        }
        if (name.size() - slash - 1 <= kNameField && slash > 0) {
            return {name.substr(0, slash), name.substr(slash + 1), true};
        }
    }
    return {};
}

std::string ustarBlock(std::string_view prefix,
                       std::string_view name,
                       std::uint64_t size,
                       std::int64_t mtime,
                       char type) {
    std::string block(kTarBlock, '\0');
    char* b = block.data();
    // string_view::copy, unlike memcpy, takes the empty views an unsplit name leaves.
    name.copy(b, kNameField);
    putOctal(b + kModeAt, 8, 0644);
    putOctal(b + kUidAt, 8, 0);
    putOctal(b + kGidAt, 8, 0);
    putOctal(b + kSizeAt, 12, std::min(size, kUstarSizeLimit));
    putOctal(b + kMtimeAt, 12, mtime > 0 ? static_cast<std::uint64_t>(mtime) & kUstarSizeLimit : 0);
    b[kTypeAt] = type;
    std::memcpy(b + kMagicAt, "ustar", 6);
    b[kVersionAt] = '0'; // the version, "00", has no NUL after it
    b[kVersionAt + 1] = '0';
    prefix.copy(b + kPrefixAt, kPrefixField);
    // The checksum is summed with its own field as spaces.
    std::memset(b + kChecksumAt, ' ', 8);
    unsigned sum = 0;
    for (char c : block) {
        sum += static_cast<unsigned char>(c);
    }
    putOctal(b + kChecksumAt, 7, sum);
    return block;
}

// One pax record, "<length> <key>=<value>\n", where the length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
    const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) {
        ++length;
    }
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string paxRecords(const TarMember& member, const UstarName& split) {
    std::string records;
    if (!split.fits) {
        records += paxRecord("path", member.name);
    }
    if (member.size > kUstarSizeLimit) {
        records += paxRecord("size", std::to_string(member.size));
    }
    return records;
}

std::uint64_t padded(std::uint64_t size) {
    return (size + kTarBlock - 1) / kTarBlock * kTarBlock;
}

} // namespace

std::string TarHeader(const TarMember& member) {
    const UstarName split = splitName(member.name);
    const std::string records = paxRecords(member, split);
    std::string out;
    if (!records.empty()) {
        // GNU tar and Python name the extended header after the member too.
        out = ustarBlock({}, "PaxHeader", records.size(), member.mtime, 'x');
        out += records;
        out += TarPadding(records.size());
    }
    out += split.fits
               ? ustarBlock(split.prefix, split.name, member.size, member.mtime, '0')
               : ustarBlock({}, member.name.substr(0, kNameField), member.size, member.mtime, '0');
    return out;
}

std::string_view TarPadding(std::uint64_t size) {
    return {kZeros.data(), static_cast<std::size_t>(padded(size) - size)};
}

std::string_view TarEnd() {
    return {kZeros.data(), kZeros.size()};
}

std::uint64_t TarMemberBytes(const TarMember& member) {
    const UstarName split = splitName(member.name);
    const std::string records = paxRecords(member, split);
    const std::uint64_t pax = records.empty() ? 0 : kTarBlock + padded(records.size());
    return pax + kTarBlock + padded(member.size);
}

} // namespace handler

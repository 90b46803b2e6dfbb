/*
 * Answers lookups over a category list and a fixed language table, and derives a feed's lasting
 * identifier from its URL. The category text is parsed on first use and then kept, the only state
 * held between calls. For the identifier, the trimmed URL goes to UuidV5, which hashes the
 * namespace bytes followed by the name through Sha1, and that in turn feeds padded 64-byte blocks
 * to sha1Block. The steps are deterministic, so the same URL gives the same identifier on every
 * run and machine.
 */
#include "handler/directory.hpp"

#include "assets/assets.hpp"

#include <bit>

#include <fmt/format.h>

namespace handler {

namespace {

constexpr std::string_view kCategoryAsset = "data/apple-podcast-categories.tsv";

// ead4c236-bf58-58c6-a2c6-a6b28d128cb6, the namespace the Podcast Index gives feed URLs.
constexpr std::array<std::uint8_t, 16> kPodcastNamespace = {
    0xea, 0xd4, 0xc2, 0x36, 0xbf, 0x58, 0x58, 0xc6, 0xa2, 0xc6, 0xa6, 0xb2, 0x8d, 0x12, 0x8c, 0xb6};

// The size must match the rows: a larger size would leave empty entries at the end, and
// LanguageListed would then accept an empty code.
constexpr std::array<LanguageChoice, 40> kLanguages = {{
    {"en", "English"},
    {"en-us", "English (United States)"},
    {"en-gb", "English (United Kingdom)"},
    {"en-au", "English (Australia)"},
    {"en-ca", "English (Canada)"},
    {"en-ie", "English (Ireland)"},
    {"ar", "Arabic"},
    {"ca", "Catalan"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"de", "German"},
    {"de-at", "German (Austria)"},
    {"de-ch", "German (Switzerland)"},
    {"el", "Greek"},
    {"es", "Spanish"},
    {"es-mx", "Spanish (Mexico)"},
    {"fi", "Finnish"},
    {"fr", "French"},
    {"fr-ca", "French (Canada)"},
    {"he", "Hebrew"},
    {"hi", "Hindi"},
    {"hu", "Hungarian"},
    {"id", "Indonesian"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"nl", "Dutch"},
    {"no", "Norwegian"},
    {"pl", "Polish"},
    {"pt", "Portuguese"},
    {"pt-br", "Portuguese (Brazil)"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sv", "Swedish"},
    {"th", "Thai"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"vi", "Vietnamese"},
    {"zh-cn", "Chinese (Simplified)"},
    {"zh-tw", "Chinese (Traditional)"},
}};

// Without an asset at this exact path the text is empty, so PodcastCategories is empty and
// CategoryListed refuses every category.
std::string_view embeddedCategoryList() {
    for (const assets::Asset& asset : assets::All()) {
        if (asset.path == kCategoryAsset) {
            return asset.data;
        }
    }
    return {};
}

// Lines of "Category" or "Category<TAB>Subcategory"; '#' starts a comment line.
std::vector<PodcastCategory> parseCategories(std::string_view text) {
    std::vector<PodcastCategory> categories;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; there end + 1 would wrap to 0, nothing would be
        // removed and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t tab = line.find('\t');
        const std::string_view name = line.substr(0, tab);
        // Only the last entry is compared, so the lines of one category must stand together:
        // "Arts", then "Arts<TAB>Books", gives one entry with one subcategory. A name that returns
        // after another category would start a second entry, whose subcategories CategoryListed
        // never reaches.
        if (categories.empty() || categories.back().name != name) {
            categories.push_back(PodcastCategory{std::string(name), {}});
        }
        if (tab != std::string_view::npos) {
            categories.back().subcategories.emplace_back(line.substr(tab + 1));
        }
    }
    return categories;
}

std::uint32_t rotl(std::uint32_t value, int bits) {
    return std::rotl(value, bits);
}

// Mixes one block into the running state `h`; `block` must point at 64 readable bytes. Blocks must
// be given in message order, as each starts from the state the one before it left.
void sha1Block(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
    std::array<std::uint32_t, 80> w{};
    for (int i = 0; i < 16; ++i) {
        // SHA-1 reads its words big-endian; building them by shifts gives the same value whatever
        // the byte order of the host.
        w[i] = (std::uint32_t{block[i * 4]} << 24) | (std::uint32_t{block[i * 4 + 1]} << 16) |
               (std::uint32_t{block[i * 4 + 2]} << 8) | std::uint32_t{block[i * 4 + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t next = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    // The result is added to the old state rather than replacing it, which chains the blocks
    // together.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

// The static is initialised once, even when threads make the first call together, and the
// reference stays valid until the program exits.
const std::vector<PodcastCategory>& PodcastCategories() {
    static const std::vector<PodcastCategory> kCategories = parseCategories(embeddedCategoryList());
    return kCategories;
}

bool CategoryListed(std::string_view category, std::string_view subcategory) {
    for (const PodcastCategory& listed : PodcastCategories()) {
        if (listed.name != category) {
            continue;
        }
        if (subcategory.empty()) {
            return true;
        }
        for (const std::string& sub : listed.subcategories) {
            if (sub == subcategory) {
                return true;
            }
        }
        // The first entry with this name decides; later ones are not searched.
        return false;
    }
    return false;
}

std::string CategoryChoice(std::string_view category, std::string_view subcategory) {
    if (subcategory.empty()) {
        return std::string(category);
    }
    return fmt::format("{}/{}", category, subcategory);
}

// Splits at the first slash and does not check the names against the list, so the result still has
// to pass CategoryListed. "Arts/" gives the same pair as "Arts".
CategoryPair SplitCategoryChoice(std::string_view choice) {
    const std::size_t slash = choice.find('/');
    if (slash == std::string_view::npos) {
        return CategoryPair{std::string(choice), {}};
    }
    return CategoryPair{std::string(choice.substr(0, slash)),
                        std::string(choice.substr(slash + 1))};
}

std::span<const LanguageChoice> LanguageChoices() {
    return kLanguages;
}

// The match is exact, including case: "en-us" is found, "en-US" is not.
bool LanguageListed(std::string_view code) {
    for (const LanguageChoice& language : kLanguages) {
        if (language.code == code) {
            return true;
        }
    }
    return false;
}

std::array<std::uint8_t, 20> Sha1(std::string_view data) {
    std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string padded(data);
    const std::uint64_t bit_length = static_cast<std::uint64_t>(data.size()) * 8;
    padded.push_back(static_cast<char>(0x80));
    // Stops 8 bytes short of a full block, leaving room for the length. A 3-byte input grows to 56
    // bytes and then 64, one block; a 56-byte input has no room left after the 0x80 and grows to
    // 120 and then 128, two blocks.
    while (padded.size() % 64 != 56) {
        padded.push_back('\0');
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        padded.push_back(static_cast<char>((bit_length >> shift) & 0xff));
    }
    for (std::size_t at = 0; at < padded.size(); at += 64) {
        sha1Block(h, reinterpret_cast<const std::uint8_t*>(padded.data() + at));
    }
    std::array<std::uint8_t, 20> digest{};
    for (std::size_t i = 0; i < 20; ++i) {
        // Writes each word's highest byte first: byte 5 is h[1] shifted right by 16.
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

// A UUID has 16 bytes, so the last 4 of the 20 hashed are dropped. The version and variant bits
// are set after hashing and overwrite hash bits: a seventh byte of 0xa7 becomes 0x57.
std::string UuidV5(const std::array<std::uint8_t, 16>& namespace_uuid, std::string_view name) {
    std::string input(reinterpret_cast<const char*>(namespace_uuid.data()), namespace_uuid.size());
    input.append(name);
    std::array<std::uint8_t, 20> hash = Sha1(input);
    hash[6] = static_cast<std::uint8_t>((hash[6] & 0x0f) | 0x50); // version 5
    hash[8] = static_cast<std::uint8_t>((hash[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.append(fmt::format("{:02x}", hash[i]));
    }
    return out;
}

// Trimming lets the http and https forms of a feed, with or without a final slash, share one
// identifier. Letter case is kept, so URLs that differ in case get different ones. Changing the
// trimming or the namespace would give existing feeds a new identity.
std::string PodcastGUIDFor(std::string_view feed_url) {
    if (const std::size_t scheme = feed_url.find("://"); scheme != std::string_view::npos) {
        feed_url.remove_prefix(scheme + 3);
    }
    while (!feed_url.empty() && feed_url.back() == '/') {
        feed_url.remove_suffix(1);
    }
    return UuidV5(kPodcastNamespace, feed_url);
}

} // namespace handler

// What podcast directories expect of a show: Apple's category list (built in
// from data/apple-podcast-categories.tsv), the language codes we offer, and
// the feed's lasting identity (podcast:guid).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

struct PodcastCategory {
    std::string name;
    std::vector<std::string> subcategories;
};

// In the list's own order.
[[nodiscard]] const std::vector<PodcastCategory>& PodcastCategories();

// Whether `category` is listed and `subcategory` is "" or one of its own.
[[nodiscard]] bool CategoryListed(std::string_view category, std::string_view subcategory);

// The form's one value for a category choice: "Arts" or "Arts/Books". No
// listed name holds a '/'.
[[nodiscard]] std::string CategoryChoice(std::string_view category, std::string_view subcategory);

struct CategoryPair {
    std::string category;
    std::string subcategory;
};

// The inverse of CategoryChoice; "" gives two empty texts.
[[nodiscard]] CategoryPair SplitCategoryChoice(std::string_view choice);

struct LanguageChoice {
    std::string_view code; // as written in the feed's "language"
    std::string_view name;
};

// Common languages, English first; "en-us" is the default.
[[nodiscard]] std::span<const LanguageChoice> LanguageChoices();
[[nodiscard]] bool LanguageListed(std::string_view code);
inline constexpr std::string_view kDefaultLanguage = "en-us";

// SHA-1 of `data` (for name-based UUIDs, not for secrets).
[[nodiscard]] std::array<std::uint8_t, 20> Sha1(std::string_view data);

// The name-based (version 5) UUID of `name` in `namespace_uuid`, in the usual
// lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string UuidV5(const std::array<std::uint8_t, 16>& namespace_uuid,
                                 std::string_view name);

// The feed's podcast:guid: the UUID v5 of its URL without the scheme and
// without trailing slashes, in the Podcast Index namespace.
[[nodiscard]] std::string PodcastGUIDFor(std::string_view feed_url);

} // namespace handler

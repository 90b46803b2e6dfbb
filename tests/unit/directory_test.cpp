// What directories expect: the built-in category list, the languages offered,
// name-based UUIDs for the feed's identity, and the cover's pixel size.
#include "handler/directory.hpp"

#include "../samples/media_samples.hpp"
#include "handler/image_size.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes each byte as two lower-case digits, high half first, so 0xda becomes "da" and a digest of
// 20 bytes gives 40 characters.
std::string hex(const std::array<std::uint8_t, 20>& digest) {
    std::string out;
    for (std::uint8_t b : digest) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

TEST(Sha1, PublishedTestVectors) {
    struct Case {
        std::string input;
        std::string digest;
    };

    // The last input is 56 bytes long. With the one marker byte and the 8 bytes of length that
    // SHA-1 adds, it needs 65 bytes, one more than a block of 64 holds.
    const std::vector<Case> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Two blocks: the padding spills into a second one.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(handler::Sha1(c.input)), c.digest) << c.input;
    }
}

TEST(PodcastGUID, TheFeedURLWithoutSchemeOrTrailingSlashesNamesIt) {
    // The example the Podcast Index gives for its namespace.
    EXPECT_EQ(handler::PodcastGUIDFor("https://mp3s.nashownotes.com/pc20rss.xml"),
              "917393e3-1b1e-5cef-ace4-edaa54e1f810");
    // The base form for the next lines: http, https with two trailing slashes, and no scheme at
    // all must give the same id, while another path must not.
    const std::string id = handler::PodcastGUIDFor("http://pods.example/rss/show");
    EXPECT_EQ(handler::PodcastGUIDFor("https://pods.example/rss/show//"), id);
    EXPECT_EQ(handler::PodcastGUIDFor("pods.example/rss/show"), id);
    EXPECT_NE(handler::PodcastGUIDFor("https://pods.example/rss/other"), id);
    // Index 14 is the first character of the third group, after 8 + 1 + 4 + 1 characters; in the
    // id expected above it is the 5 of "5cef".
    EXPECT_EQ(id[14], '5'); // version 5
}

TEST(Categories, TheBuiltInListHasAppleCategoriesAndTheirSubcategories) {
    const auto& categories = handler::PodcastCategories();
    // Stops the test on an empty list, where front() would be undefined.
    ASSERT_FALSE(categories.empty());
    EXPECT_EQ(categories.front().name, "Arts");
    EXPECT_TRUE(handler::CategoryListed("Arts", ""));
    EXPECT_TRUE(handler::CategoryListed("Arts", "Books"));
    EXPECT_TRUE(handler::CategoryListed("Health & Fitness", "Mental Health"));
    EXPECT_FALSE(handler::CategoryListed("Arts", "Mental Health")); // another category's
    // "Books" is listed only as a subcategory of Arts, so it does not pass as a category of its
    // own.
    EXPECT_FALSE(handler::CategoryListed("Books", ""));
    EXPECT_FALSE(handler::CategoryListed("", ""));
    for (const auto& category : categories) {
        EXPECT_EQ(category.name.find('/'), std::string::npos) << category.name;
        for (const std::string& sub : category.subcategories) {
            // Each listed pair is joined into one form choice and split again, and must come back
            // unchanged. A new entry whose name breaks the joined form fails here.
            const handler::CategoryPair pair =
                handler::SplitCategoryChoice(handler::CategoryChoice(category.name, sub));
            EXPECT_EQ(pair.category, category.name);
            EXPECT_EQ(pair.subcategory, sub);
        }
    }
}

TEST(Languages, TheDefaultIsOffered) {
    EXPECT_TRUE(handler::LanguageListed(handler::kDefaultLanguage));
    EXPECT_TRUE(handler::LanguageListed("pt-br"));
    EXPECT_FALSE(handler::LanguageListed("klingon"));
}

TEST(ImageSize, PngJpegAndWebPHeadersAreReadAndOthersAreNot) {
    const fs::path dir = support::freshTestDir("echomill_image_");

    struct Case {
        std::string name;
        std::string bytes;
        std::optional<handler::PixelSize> size;
    };

    // An empty size means the file must not be read as an image. The GIF bytes are given with
    // their length of 10, because the literal contains zero bytes and would otherwise end at the
    // first one.
    const std::vector<Case> cases = {
        {"a.png", samples::PngHeader(3000, 3000), handler::PixelSize{3000, 3000}},
        {"b.jpg", samples::JpegHeader(1400, 1200), handler::PixelSize{1400, 1200}},
        // Extension says JPEG, content is PNG: the content decides.
        {"c.jpg", samples::PngHeader(640, 480), handler::PixelSize{640, 480}},
        {"lossy.webp", samples::WebpHeader("VP8 ", 1600, 900), handler::PixelSize{1600, 900}},
        {"lossless.webp", samples::WebpHeader("VP8L", 1400, 1401), handler::PixelSize{1400, 1401}},
        {"extended.webp", samples::WebpHeader("VP8X", 3000, 3000), handler::PixelSize{3000, 3000}},
        {"g.webp", samples::WebpHeader("VP8X", 3000, 3000).substr(0, 20), std::nullopt},
        {"d.gif", std::string("GIF89a\x01\x00\x01\x00", 10), std::nullopt},
        {"e.jpg", samples::JpegHeader(1400, 1400).substr(0, 12), std::nullopt}, // cut short
        {"f.png", "", std::nullopt},
    };
    for (const Case& c : cases) {
        support::writeFile(dir / c.name, c.bytes);
        const auto size = handler::ReadImageSize(dir / c.name);
        // Once both sides agree on having a size, c.size can be dereferenced below whenever the
        // read one is set.
        ASSERT_EQ(size.has_value(), c.size.has_value()) << c.name;
        if (size) {
            EXPECT_EQ(size->width, c.size->width) << c.name;
            EXPECT_EQ(size->height, c.size->height) << c.name;
        }
    }
    fs::remove_all(dir);
}

TEST(ImageSize, OnlySquareCoversFrom1400To3000PixelsPassWithoutWarning) {
    struct Case {
        int width;
        int height;
        bool warned;
    };

    // Both bounds are inclusive: 1400 and 3000 pass, one pixel less or more is warned about. 2000
    // by 1999 is within the range but not square.
    for (const Case& c : std::vector<Case>{{1400, 1400, false},
                                           {3000, 3000, false},
                                           {1399, 1399, true},
                                           {3001, 3001, true},
                                           {2000, 1999, true}}) {
        const std::string warning = handler::CoverWarning(handler::PixelSize{c.width, c.height});
        // An empty string stands for no warning.
        EXPECT_EQ(!warning.empty(), c.warned) << c.width << "x" << c.height;
    }
    // The warning names the size found, written with a multiplication sign and not the letter x.
    EXPECT_NE(handler::CoverWarning(handler::PixelSize{800, 600}).find("800 × 600"),
              std::string::npos);
    // A cover whose size could not be read gets a warning too.
    EXPECT_FALSE(handler::CoverWarning(std::nullopt).empty());
}

} // namespace

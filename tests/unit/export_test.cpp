// The pieces of the export archive: tar headers as a reader checks them,
// JSON strings that parse whatever a stored text holds, archive paths that
// never leave the archive, and times an importer reads back exactly.
#include "handler/export.hpp"

#include "handler/json.hpp"
#include "handler/tar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace handler {
namespace {

// The octal number in a header field, as readers parse it.
std::uint64_t octal(std::string_view field) {
    // Reading stops at the first character that isn't an octal digit, so a NUL or space terminator
    // ends the number and an empty field gives 0. A field of 2322 reads as 2*512 + 3*64 + 2*8 + 2
    // = 1234.
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '7') {
            break;
        }
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// What a reader checks first: the sum of the block with its checksum field as spaces.
bool checksumHolds(std::string_view block) {
    // The eight checksum bytes, 148 to 155, count as spaces and so add 8 * 32 = 256 whatever they
    // hold. The cast to unsigned char matters for name bytes above 0x7F, which would lower the sum
    // where char is signed. The block must hold at least 512 bytes.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    return octal(block.substr(148, 8)) == sum;
}

// Cuts a text field at its first NUL. A value that fills the whole width has no NUL; find then
// returns npos and substr keeps all of it.
std::string field(std::string_view block, std::size_t at, std::size_t width) {
    std::string_view text = block.substr(at, width);
    return std::string(text.substr(0, text.find('\0')));
}

// Offsets follow the ustar layout: name at 0, size at 124, modification time at 136, type at 156,
// magic and version at 257. The expected magic is two literals because "\0" directly followed by
// "00" would be read as one octal escape, and its length is given because the NUL would otherwise
// end the string.
TEST(TarTest, AShortNameFitsOneUstarBlock) {
    const std::string header = TarHeader({"night/feed.xml", 1234, 1790000000});
    ASSERT_EQ(header.size(), 512U);
    EXPECT_TRUE(checksumHolds(header));
    EXPECT_EQ(field(header, 0, 100), "night/feed.xml");
    EXPECT_EQ(octal(header.substr(124, 12)), 1234U);
    EXPECT_EQ(octal(header.substr(136, 12)), 1790000000U);
    EXPECT_EQ(header[156], '0');
    EXPECT_EQ(header.substr(257, 8),
              std::string("ustar\0"
                          "00",
                          8));
    // 1234 bytes of content take three blocks, 1536 bytes, after the header's 512.
    EXPECT_EQ(TarMemberBytes({"night/feed.xml", 1234, 0}), 512U + 1536U);
}

TEST(TarTest, NamesPastUstarsFieldsSplitOrGoToAPaxHeader) {
    // 150 bytes: split at a '/' into prefix and name.
    const std::string split_name =
        "night/uploads/" + std::string(40, 'd') + "/" + std::string(95, 'f');
    // Only the last '/' can be the split: it leaves 54 bytes for the 155-byte prefix and 95 for
    // the 100-byte name, while an earlier one would leave a name of 136. The slash itself is in
    // neither field, so the check below puts it back.
    const std::string split = TarHeader({split_name, 10, 0});
    ASSERT_EQ(split.size(), 512U);
    EXPECT_TRUE(checksumHolds(split));
    EXPECT_EQ(field(split, 345, 155) + "/" + field(split, 0, 100), split_name);

    // A last part longer than 100 bytes can't be split: a pax record carries it.
    const std::string long_name = "night/uploads/audio/" + std::string(200, 'x') + ".mp3";
    const std::string pax = TarHeader({long_name, 10, 0});
    // Three blocks: a pax header of type 'x', its records padded to a full block, then the
    // ordinary header of the file.
    ASSERT_EQ(pax.size(), 3 * 512U);
    EXPECT_TRUE(checksumHolds(pax));
    EXPECT_EQ(pax[156], 'x');
    const std::uint64_t records_size = octal(pax.substr(124, 12));
    const std::string records = pax.substr(512, records_size);
    const std::string expected_record = " path=" + long_name + "\n";
    // A pax record starts with its own length in decimal, and that length counts its own digits.
    // Here " path=", the 224-byte name and the newline make 231 bytes, and three digits bring the
    // record to 234.
    EXPECT_EQ(records, std::to_string(records.size()) + expected_record);
    EXPECT_TRUE(checksumHolds(std::string_view(pax).substr(1024)));
    EXPECT_EQ(pax[1024 + 156], '0');
    EXPECT_EQ(TarMemberBytes({long_name, 10, 0}), pax.size() + 512U);

    // A size past ustar's twelve octal digits goes to pax too.
    const std::uint64_t huge = std::uint64_t{9} << 30;
    const std::string big = TarHeader({"night/uploads/audio/big.wav", huge, 0});
    ASSERT_EQ(big.size(), 3 * 512U);
    EXPECT_NE(big.find(" size=" + std::to_string(huge) + "\n"), std::string::npos);
}

// Padding is what is missing up to the next multiple of 512, so sizes of 0 and 512 need none, and
// 513 needs 1024 - 513 = 511. Two zero blocks end the archive.
TEST(TarTest, PaddingFillsTheLastBlock) {
    EXPECT_EQ(TarPadding(0).size(), 0U);
    EXPECT_EQ(TarPadding(1).size(), 511U);
    EXPECT_EQ(TarPadding(512).size(), 0U);
    EXPECT_EQ(TarPadding(513).size(), 511U);
    EXPECT_EQ(TarEnd(), std::string(1024, '\0'));
}

TEST(JSONTest, StringsAreEscapedAndAlwaysValidUTF8) {
    struct Case {
        std::string text;
        std::string written;
    };

    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        {"\x7f/</script>", "\"\x7f/</script>\""},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\x99",
         "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\x99\""},
        // Bytes no UTF-8 reader takes: each becomes U+FFFD.
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
        {"\xE2\x9C", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // cut short
        {"\xF4\x90\x80\x80",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // past U+10FFFF
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJSONString(out, c.text);
        EXPECT_EQ(out, c.written) << c.text;
    }
}

// Inside an object a value needs its key first, through Field or through Key followed by the
// value; inside an array values stand alone. The writer places commas and indentation itself, and
// closing the outermost object adds the final newline.
TEST(JSONTest, TheWriterNestsAndSeparatesValues) {
    std::string out;
    JSONWriter json(out);
    json.BeginObject();
    json.Field("name", "Night");
    json.Field("count", std::int64_t{-3});
    // An empty optional keeps its key and is written as null, so a reader can tell an unknown size
    // from 0.
    json.Field("size", std::optional<std::int64_t>());
    json.Key("empty");
    json.BeginArray();
    json.EndArray();
    json.Key("items");
    json.BeginArray();
    json.BeginObject();
    json.Field("ok", true);
    json.EndObject();
    json.String("two");
    json.EndArray();
    json.EndObject();
    EXPECT_EQ(out,
              "{\n"
              "  \"name\": \"Night\",\n"
              "  \"count\": -3,\n"
              "  \"size\": null,\n"
              "  \"empty\": [],\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"ok\": true\n"
              "    },\n"
              "    \"two\"\n"
              "  ]\n"
              "}\n");
}

TEST(ExportTest, ArchivePathsAreCleanAndNeverLeaveTheArchive) {
    struct Case {
        std::string stored;
        // nullopt means the stored path is refused, not repaired.
        std::optional<std::string> archived;
    };

    // Empty and "." parts are dropped, but a ".." part refuses the path even where it would stay
    // inside, as in "audio/..". A path with nothing left, such as "./", is refused too. The NUL
    // case gives its length because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"audio/1_a.mp3", "audio/1_a.mp3"},
        {"./images/podcast1.png", "images/podcast1.png"}, // as other tools write it
        {"audio//x.mp3", "audio/x.mp3"},
        {"audio/./x.mp3", "audio/x.mp3"},
        {"audio/x.mp3/", "audio/x.mp3"},
        {"../x.mp3", std::nullopt},
        {"audio/../../x.mp3", std::nullopt},
        {"audio/..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {std::string("audio/x\0.mp3", 11), std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
        {"audio/..x.mp3", "audio/..x.mp3"}, // a name, not a way up
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArchivePath(c.stored), c.archived) << c.stored;
    }
}

// The same instant seen from another offset, in seconds east of UTC: only the written clock time
// changes, not the moment.
store::Time inOffset(std::int64_t seconds, std::int32_t offset) {
    store::Time time = store::Utc(seconds);
    time.offset = offset;
    return time;
}

TEST(ExportTest, TimesAreWrittenInTheirOwnOffsetToTheNanosecond) {
    struct Case {
        store::Time time;
        std::string written;
    };

    // Trailing zeros of the fraction are dropped, so 500000000 ns is ".5" and a whole second has
    // no point at all. UTC is written +00:00. An offset of 19800 s is 5 * 3600 + 30 * 60, hence
    // +05:30 and a clock reading 15:00.
    const std::vector<Case> cases = {
        {store::Utc(1783503000), "2026-07-08T09:30:00+00:00"},
        {store::Utc(1783503000, 500000000), "2026-07-08T09:30:00.5+00:00"},
        {store::Utc(1783503000, 123456789), "2026-07-08T09:30:00.123456789+00:00"},
        {inOffset(1783503000, -7 * 3600), "2026-07-08T02:30:00-07:00"},
        {inOffset(1783503000, 19800), "2026-07-08T15:00:00+05:30"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RFC3339(c.time), c.written);
    }
}

} // namespace
} // namespace handler

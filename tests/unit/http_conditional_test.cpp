/*
 * Checks how conditional request headers are judged and how entity tags are formed, using plain
 * values instead of a server or a file. Two tables feed header values through the tag-list match
 * and through the full precondition check, which yields both an outcome and the Range that still
 * applies. The remaining tests look at the date comparison alone and at tags made from content or
 * from a file's size and time. Precondition times are Unix seconds, while file tags take
 * nanoseconds. The loops use EXPECT, so one failing row doesn't hide the rows after it.
 */
#include "http/conditional.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::ETagComparison;
using http::Precondition;

// One row is judged under both comparisons. The header is what a client sent, possibly a list;
// etag is the server's own tag, quotes included, or empty when it has none.
struct MatchCase {
    const char* header;
    const char* etag;
    bool weak_match;
    bool strong_match;
};

TEST(ETagListMatches, Table) {
    // A star matches even when there is no tag of ours, while a named tag can't match an empty
    // one. Malformed input, such as a missing quote at either end or a list of bare commas,
    // matches nothing rather than being repaired.
    const std::vector<MatchCase> cases = {
        {"\"abc-1\"", "\"abc-1\"", true, true},
        // A weak tag matches only under the weak comparison If-None-Match uses.
        {"W/\"abc-1\"", "\"abc-1\"", true, false},
        {"\"abc-1\"", "W/\"abc-1\"", true, false},
        {"\"x\", \"abc-1\"", "\"abc-1\"", true, true},
        {" \"x\" ,\t\"abc-1\" ", "\"abc-1\"", true, true},
        // An opaque tag may hold a comma; the list is not split inside quotes.
        {"\"a,b\"", "\"a,b\"", true, true},
        {"\"a,b\"", "\"a\"", false, false},
        {"*", "\"abc-1\"", true, true},
        {"*", "", true, true},
        {"", "\"abc-1\"", false, false},
        {"\"abc-2\"", "\"abc-1\"", false, false},
        {"abc-1", "\"abc-1\"", false, false}, // unquoted: not the same tag
        {",,", "\"abc-1\"", false, false},
        {"\"abc-1", "\"abc-1\"", false, false},
        {"\"abc-1\"", "", false, false}, // no tag of ours to match
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::ETagListMatches(c.header, c.etag, ETagComparison::kWeak), c.weak_match)
            << c.header << " vs " << c.etag;
        EXPECT_EQ(http::ETagListMatches(c.header, c.etag, ETagComparison::kStrong), c.strong_match)
            << c.header << " vs " << c.etag;
    }
}

// One request's method and headers, the state of the representation they are judged against, and
// the two results expected from it.
struct ConditionCase {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    // With nullopt there is no time to compare, so If-Modified-Since and If-Unmodified-Since are
    // ignored and a dated If-Range drops the range.
    std::optional<std::int64_t> mtime;
    Precondition want;
    // Empty means that no range is to be applied; when the outcome is to proceed, the whole
    // representation is then sent.
    const char* want_range; // the Range still to honour
    // Rows that leave this out describe a representation without a tag: a star still matches it, a
    // named tag doesn't.
    const char* etag = "";  // the representation's entity tag
};

// The same instant as kAtMtime. kBefore and kAfter lie one second to either side, so a comparison
// that is off by one at the boundary fails a row.
constexpr std::int64_t kMtime = 784111777;
constexpr const char* kAtMtime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// The quotes are part of the tag. Its weak form in the rows below is the same text with W/ in
// front.
constexpr const char* kTag = "\"5-abc\"";

// If-Match is weighed first and silences If-Unmodified-Since; If-None-Match then silences
// If-Modified-Since; Range and If-Range count last. For example, a matching If-Match beside
// If-Unmodified-Since: kBefore proceeds, although that date alone gives kPreconditionFailed.
TEST(CheckPreconditions, Table) {
    // A matching If-None-Match means kNotModified for GET and HEAD but kPreconditionFailed for
    // POST, where there is no cached copy to fall back on. If-Range needs an exact match: a date
    // one second later drops the range just as an earlier one does, and a weak tag is not enough,
    // because the client will join the new bytes to those it already holds.
    const std::vector<ConditionCase> cases = {
        {"no conditions", "GET", {}, kMtime, Precondition::kProceed, ""},
        {"not modified since",
         "GET",
         {{"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"later date",
         "HEAD",
         {{"If-Modified-Since", kAfter}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"modified since",
         "GET",
         {{"If-Modified-Since", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"only for GET and HEAD",
         "POST",
         {{"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"unreadable date ignored",
         "GET",
         {{"If-Modified-Since", "soon"}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"no time known",
         "GET",
         {{"If-Modified-Since", kAtMtime}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"If-None-Match wins over the date",
         "GET",
         {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-None-Match star",
         "GET",
         {{"If-None-Match", "*"}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"If-None-Match star on POST",
         "POST",
         {{"If-None-Match", "*"}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"unmodified since",
         "GET",
         {{"If-Unmodified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"modified after",
         "GET",
         {{"If-Unmodified-Since", kBefore}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"If-Unmodified-Since without a time",
         "GET",
         {{"If-Unmodified-Since", kBefore}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"If-Match with a tag we never send",
         "GET",
         {{"If-Match", "\"abc\""}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"If-Match star",
         "GET",
         {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"range kept",
         "GET",
         {{"Range", "bytes=0-1"}},
         kMtime,
         Precondition::kProceed,
         "bytes=0-1"},
        {"range only for GET and HEAD",
         "POST",
         {{"Range", "bytes=0-1"}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range date equal",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         "bytes=0-1"},
        {"If-Range date later",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAfter}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range date earlier",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range entity tag",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range without a time",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAtMtime}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"If-None-Match names the tag",
         "GET",
         {{"If-None-Match", kTag}},
         kMtime,
         Precondition::kNotModified,
         "",
         kTag},
        {"If-None-Match weakly",
         "HEAD",
         {{"If-None-Match", "W/\"5-abc\""}},
         kMtime,
         Precondition::kNotModified,
         "",
         kTag},
        {"If-None-Match another tag",
         "GET",
         {{"If-None-Match", "\"old\""}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"If-None-Match on a POST",
         "POST",
         {{"If-None-Match", kTag}},
         kMtime,
         Precondition::kPreconditionFailed,
         "",
         kTag},
        // A matching If-None-Match is the answer; a stale date beside it is ignored.
        {"a stale tag is not saved by the date",
         "GET",
         {{"If-None-Match", "\"old\""}, {"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"If-Match names the tag",
         "GET",
         {{"If-Match", kTag}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"If-Match is strong",
         "GET",
         {{"If-Match", "W/\"5-abc\""}},
         kMtime,
         Precondition::kPreconditionFailed,
         "",
         kTag},
        {"If-Match another tag",
         "GET",
         {{"If-Match", "\"old\""}},
         kMtime,
         Precondition::kPreconditionFailed,
         "",
         kTag},
        {"If-Match beats If-Unmodified-Since",
         "GET",
         {{"If-Match", kTag}, {"If-Unmodified-Since", kBefore}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"If-Range with the tag",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kTag}},
         kMtime,
         Precondition::kProceed,
         "bytes=0-1",
         kTag},
        {"If-Range with a weak tag",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", "W/\"5-abc\""}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"If-Range with an old tag",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}},
         kMtime,
         Precondition::kProceed,
         "",
         kTag},
        {"not modified beats the range",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kNotModified,
         ""},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) {
            headers.add(name, value);
        }
        // A dropped range is not an error: the outcome stays kProceed and the range comes back
        // empty. That is why the two are checked separately.
        auto got = http::CheckPreconditions(c.method, headers, c.mtime, c.etag);
        EXPECT_EQ(got.outcome, c.want) << c.name;
        EXPECT_EQ(got.range, c.want_range) << c.name;
    }
}

// An HTTP date carries no fraction of a second. A time equal to the header's counts as not
// modified, and one second more counts as modified. A method other than GET or HEAD, or a missing
// header, gives false, so the full answer is sent.
TEST(NotModifiedSince, ComparesWholeSeconds) {
    http::Headers headers;
    headers.set("If-Modified-Since", kAtMtime);
    EXPECT_TRUE(http::NotModifiedSince("GET", headers, kMtime));
    EXPECT_FALSE(http::NotModifiedSince("GET", headers, kMtime + 1));
    EXPECT_FALSE(http::NotModifiedSince("DELETE", headers, kMtime));
    EXPECT_FALSE(http::NotModifiedSince("GET", http::Headers{}, kMtime));
}

// A content tag follows the bytes; a file tag follows size and modification time, so a change in
// either one gives a new tag.
TEST(EntityTags, ChangeWithWhatTheyDescribe) {
    EXPECT_EQ(http::ContentETag("feed"), http::ContentETag("feed"));
    EXPECT_NE(http::ContentETag("feed"), http::ContentETag("feeds"));
    EXPECT_NE(http::FileETag(10, 1'000'000'000), http::FileETag(11, 1'000'000'000));
    // A rewrite within the same second still changes the tag.
    EXPECT_NE(http::FileETag(10, 1'000'000'000), http::FileETag(10, 1'000'000'001));
    // The quotes come with the tag, so it can go into a header as it is and be compared with what
    // clients send back.
    EXPECT_TRUE(http::FileETag(10, 1).starts_with('"'));
}

// Players keep the tags they were given and send them back: a tag must read
// the same from one version of the server to the next.
TEST(EntityTags, KeepTheirForm) {
    // The arguments are size, then time, but the tag puts the time first, both in hexadecimal: the
    // size 10'000'000 becomes 989680 after the dash.
    EXPECT_EQ(http::FileETag(10'000'000, 0x18f329e7752236a8), "\"18f329e7752236a8-989680\"");
    EXPECT_EQ(http::FileETag(0, 0), "\"0-0\"");
    EXPECT_EQ(http::ContentETag(""), "\"cbf29ce484222325-0\"");
    // A content tag has the same shape: a hexadecimal value computed from the bytes, a dash, then
    // the length, here 4 for "feed".
    EXPECT_EQ(http::ContentETag("feed"), "\"1001e27928b3de65-4\"");
}

} // namespace

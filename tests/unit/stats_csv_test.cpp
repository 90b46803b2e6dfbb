// Fields of the export as a spreadsheet reads them: quoted where RFC 4180
// needs it, and never a formula whatever a podcaster titles an episode.
#include "handler/stats/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using handler::stats::AppendCsvRecord;
using handler::stats::CsvField;

TEST(CsvField, QuotesWhatNeedsItAndDisarmsFormulas) {
    struct Case {
        std::string text;
        std::string field;
    };

    const Case cases[] = {
        {"Pilot", "Pilot"},
        {"", ""},
        // Quoting: a comma, a quote or a line break would end the field.
        {"Pilot, part 1", "\"Pilot, part 1\""},
        {"The \"first\" one", "\"The \"\"first\"\" one\""},
        {"two\nlines", "\"two\nlines\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        // Each character a spreadsheet starts a formula with, first in the field.
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1+2", "'\t=1+2"},
        // A carriage return is both: the apostrophe goes inside the quotes.
        {"\r=1+2", "\"'\r=1+2\""},
        {"=HYPERLINK(\"http://evil.example\",\"Click\")",
         "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"Click\"\")\""},
        {"-2+3, then", "\"'-2+3, then\""},
        // Elsewhere than first they are plain text.
        {"Episode -1", "Episode -1"},
        {"a=b", "a=b"},
        {"mail@example.org", "mail@example.org"},
        {" =1", " =1"},
        {"'=1", "'=1"},
        {"2026-12-21", "2026-12-21"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvField(c.text), c.field) << c.text;
    }
}

TEST(CsvField, RecordsJoinFieldsWithCommasAndEndWithCrlf) {
    std::string out;
    AppendCsvRecord(out, {"2026-12-21", "7", "=cmd|' /C calc'!A0", "3"});
    AppendCsvRecord(out, {"2026-12-22", "8", "Night, \"Shift\"", "0"});
    EXPECT_EQ(out,
              "2026-12-21,7,'=cmd|' /C calc'!A0,3\r\n"
              "2026-12-22,8,\"Night, \"\"Shift\"\"\",0\r\n");
}

} // namespace

// The server-drawn charts and the CSV export's quoting.
#include "handler/stats/csv.hpp"
#include "handler/stats/drawing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libxml/parser.h>

namespace {

using handler::stats::ChartDay;

// A chart goes inline into a page: it must be well-formed XML on its own.
bool wellFormed(const std::string& svg) {
    // Without a recovery flag libxml2 returns null for any document that isn't well-formed, so the
    // pointer alone is the verdict. NOERROR and NOWARNING keep its messages off the test output,
    // and NONET stops it from fetching anything.
    xmlDocPtr doc = xmlReadMemory(svg.data(),
                                  static_cast<int>(svg.size()),
                                  "chart.svg",
                                  nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = doc != nullptr;
    // xmlFreeDoc accepts null, so a failed parse needs no branch of its own.
    xmlFreeDoc(doc);
    return ok;
}

TEST(Drawing, SparklineIsLabelledAndWellFormed) {
    const std::vector<std::int64_t> daily{0, 3, 5, 1, 0, 9};
    // The angle brackets are there to be escaped: a raw < inside an attribute value would already
    // end well-formedness.
    const std::string svg = handler::stats::Sparkline(daily, "Downloads <30 days>: 18");
    EXPECT_TRUE(wellFormed(svg)) << svg;
    EXPECT_NE(svg.find(R"(role="img")"), std::string::npos);
    EXPECT_NE(svg.find(R"(aria-label="Downloads &lt;30 days&gt;: 18")"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
}

TEST(Drawing, SparklineOfNothingIsStillAnImage) {
    // No points, a peak of zero and a single point are where scaling by the peak or by the count
    // less one would divide 0 by 0. Floating point prints that as nan, which is still well-formed
    // XML, so it is searched for separately.
    for (const std::vector<std::int64_t>& daily :
         {std::vector<std::int64_t>{}, {0}, {0, 0, 0}, {4}}) {
        const std::string svg = handler::stats::Sparkline(daily, "none");
        EXPECT_TRUE(wellFormed(svg)) << svg;
        EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    }
}

TEST(Drawing, DailyChartCarriesItsTextEquivalent) {
    std::vector<ChartDay> days;
    // Downloads run 0 to 6 over and over: 12 full weeks of 21 and then 0 to 5 make 267, with a
    // highest day of 6. The generated dates needn't be real ones, since just the first and last
    // are looked for and both are replaced below.
    for (int i = 0; i < 90; ++i) {
        days.push_back({"2026-10-" + std::to_string(i), i % 7, i % 3});
    }
    days.front().date = "2026-09-23";
    days.back().date = "2026-12-21";
    const std::string svg = handler::stats::DailyChart(days, "Downloads & listeners", "podcast");
    EXPECT_TRUE(wellFormed(svg)) << svg;
    // The ids take the third argument as their prefix, so several charts inlined in one page can
    // keep theirs apart.
    EXPECT_NE(svg.find(R"(aria-labelledby="podcast-title podcast-desc")"), std::string::npos);
    EXPECT_NE(svg.find("<title id=\"podcast-title\">Downloads &amp; listeners</title>"),
              std::string::npos);
    std::int64_t total = 0;
    for (const ChartDay& day : days) {
        total += day.downloads;
    }
    EXPECT_NE(svg.find(std::to_string(total) + " downloads in 90 days; the highest day had 6."),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("2026-09-23"), std::string::npos);
    EXPECT_NE(svg.find("2026-12-21"), std::string::npos);
}

TEST(Drawing, DailyChartOfNoDaysIsWellFormed) {
    // With no days there is no first or last date and no highest day to read.
    EXPECT_TRUE(wellFormed(handler::stats::DailyChart({}, "Nothing yet", "empty")));
}

TEST(Csv, QuotesOnlyWhatNeedsIt) {
    struct Check {
        const char* field;
        const char* written;
    };

    // A comma, a quote, a line feed or a carriage return brings the quotes, and an inner quote is
    // doubled. A semicolon, UTF-8 bytes and a tab that isn't first leave the field bare.
    const Check checks[] = {
        {"Pilot", "Pilot"},
        {"", ""},
        {"One, two", "\"One, two\""},
        {"The \"big\" one", "\"The \"\"big\"\" one\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"Caf\xc3\xa9 ; tab\t", "Caf\xc3\xa9 ; tab\t"},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(handler::stats::CsvField(check.field), check.written) << check.field;
    }
}

TEST(Csv, RecordsEndWithCrlf) {
    std::string out;
    handler::stats::AppendCsvRecord(out, {"date", "episode_id", "episode_title", "downloads"});
    // Both calls write to one string, so the second must append and leave the header line as it
    // is.
    handler::stats::AppendCsvRecord(out, {"2026-12-21", "7", "Hello, world", "12"});
    EXPECT_EQ(out,
              "date,episode_id,episode_title,downloads\r\n"
              "2026-12-21,7,\"Hello, world\",12\r\n");
}

} // namespace

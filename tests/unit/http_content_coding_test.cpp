/*
 * Checks which coding is picked from an Accept-Encoding value, and that compressed output can be
 * read back by a gzip decoder.
 */
#include "http/content_coding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <libdeflate.h>

namespace {

using http::Coding;

TEST(ChooseCoding, Table) {
    // Identity is acceptable unless it is excluded by name or by "*;q=0", so an unsupported list
    // like "deflate, br" falls back to it. kNone means that nothing acceptable is left. A named
    // coding overrides the star, as in "*;q=0, identity".
    const std::vector<std::pair<const char*, Coding>> cases = {
        {"", Coding::kIdentity},
        {"gzip", Coding::kGzip},
        {"GZIP", Coding::kGzip},
        {"x-gzip", Coding::kGzip},
        {"gzip, deflate, br", Coding::kGzip},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", Coding::kGzip},
        {"deflate, br", Coding::kIdentity},
        {"gzip;q=0", Coding::kIdentity},
        {"gzip; q=0.000", Coding::kIdentity},
        {"*", Coding::kGzip},
        {"*;q=0", Coding::kNone},
        {"*;q=0, identity", Coding::kIdentity},
        {"identity;q=0", Coding::kNone},
        {"gzip, identity;q=0", Coding::kGzip},
        {"gzip;q=0, identity;q=0", Coding::kNone},
        // Identity preferred over gzip; a tie goes to the smaller answer.
        {"gzip;q=0.5, identity", Coding::kIdentity},
        {"gzip;q=0.5, identity;q=0.5", Coding::kGzip},
        {"gzip;q=0.001", Coding::kGzip},
        // An unreadable weight drops its element, not the header.
        {"gzip;q=2", Coding::kIdentity},
        {"gzip;q=high, identity;q=0", Coding::kNone},
        {" gzip ; q=0.7 ", Coding::kGzip},
    };
    for (const auto& [header, want] : cases) {
        EXPECT_EQ(http::ChooseCoding(header), want) << header;
    }
}

TEST(GzipCompress, RoundTrips) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "<item><title>Episode " + std::to_string(i) + "</title></item>\n";
    }
    auto gzip = http::GzipCompress(text);
    ASSERT_TRUE(gzip.has_value());
    EXPECT_LT(gzip->size(), text.size() / 5);
    // These are the two bytes that open every gzip stream; raw deflate or zlib data would not have
    // them.
    EXPECT_EQ(gzip->substr(0, 2), "\x1f\x8b");

    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    // The buffer has exactly the original size, so output that is too long makes the decoder fail.
    // Output that is too short is cut to its real length below and then fails the comparison.
    std::string back(text.size(), '\0');
    std::size_t got = 0;
    ASSERT_EQ(libdeflate_gzip_decompress(
                  inflater.get(), gzip->data(), gzip->size(), back.data(), back.size(), &got),
              LIBDEFLATE_SUCCESS);
    back.resize(got);
    EXPECT_EQ(back, text);
}

} // namespace

// The parts of S3 requests that carry the signature and the multipart
// bookkeeping, without a network.
#include "handler/s3/client.hpp"
#include "handler/s3/request_parts.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using handler::s3::CanonicalQuery;
using handler::s3::kMaxPartBytes;
using handler::s3::kMinPartBytes;
using handler::s3::PlanParts;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(S3Encoding, KeysAndValuesAreEncodedAsTheSignatureReadsThem) {
    struct Case {
        std::string_view in;
        bool keep_slash;
        std::string_view out;
    };

    const Case cases[] = {
        {"audio/1_a.mp3", true, "audio/1_a.mp3"},
        // A slash inside a query value must be encoded, or the signature differs.
        {"audio/1_a.mp3", false, "audio%2F1_a.mp3"},
        {"a b+c~", false, "a%20b%2Bc~"},
        // Upper-case hex: lower case is a different canonical request.
        {"\xc3\xa9", true, "%C3%A9"},
        {"2~w2XLz=", false, "2~w2XLz%3D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::s3::UriEncode(c.in, c.keep_slash), c.out) << c.in;
    }
}

TEST(S3Encoding, QueriesAreSortedAndEveryNameHasAnEqualsSign) {
    // libcurl signs the query as it is sent: out of order, or "uploads"
    // without "=", and the gateway refuses the signature.
    EXPECT_EQ(CanonicalQuery({{"uploadId", "2~x/y"}, {"partNumber", "3"}}),
              "partNumber=3&uploadId=2~x%2Fy");
    EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(CanonicalQuery(
                  {{"prefix", "shows/audio/"}, {"list-type", "2"}, {"continuation-token", "a+b"}}),
              "continuation-token=a%2Bb&list-type=2&prefix=shows%2Faudio%2F");
    EXPECT_EQ(CanonicalQuery({}), "");
}

TEST(S3Encoding, PrefixesAreRelativePathsOfPlainCharacters) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"media", true},
        {"shows/main-site", true},
        {"/media", false},
        {"media/", false},
        {"a//b", false},
        {"a/../b", false},
        {".", false},
        {"with space", false},
        {"a?b", false},
    };
    for (const auto& [prefix, valid] : cases) {
        EXPECT_EQ(handler::s3::ValidPrefix(prefix), valid) << prefix;
    }
}

TEST(S3Presign, MatchesThePublishedExampleSignature) {
    // The example of AWS's description of query-string authentication.
    const std::string query = handler::s3::PresignedQuery({
        .host = "examplebucket.s3.amazonaws.com",
        .path = "/test.txt",
        .access_key = "AKIAIOSFODNN7EXAMPLE",
        .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        .region = "us-east-1",
        .amz_date = "20130524T000000Z",
        .expires = 86400,
    });
    EXPECT_EQ(query,
              "X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature="
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Presign, PayloadHashIsHexSha256) {
    EXPECT_EQ(handler::s3::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every byte covered once, in order, parts numbered from 1, each but the
// last of one size within the bounds.
void expectTiling(const std::vector<handler::s3::Part>& parts, std::uint64_t size) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].number, i + 1);
        EXPECT_EQ(parts[i].offset, at);
        if (i + 1 < parts.size()) {
            EXPECT_EQ(parts[i].length, parts[0].length);
            EXPECT_GE(parts[i].length, kMinPartBytes);
            EXPECT_LE(parts[i].length, kMaxPartBytes);
        }
        at += parts[i].length;
    }
    EXPECT_EQ(at, size);
}

TEST(S3Parts, FilesAreCutIntoPartsWithinTheBounds) {
    struct Case {
        std::uint64_t size;
        std::uint64_t preferred;
        std::size_t parts;
    };

    const Case cases[] = {
        {0, 16 * kMiB, 1},
        {1, 16 * kMiB, 1},
        {16 * kMiB, 16 * kMiB, 1},
        {16 * kMiB + 1, 16 * kMiB, 2},
        {1024 * kMiB, 16 * kMiB, 64},
        // Asked for parts outside 8–64 MiB, the bounds hold.
        {64 * kMiB, 1 * kMiB, 8},
        {256 * kMiB, 1024 * kMiB, 4},
        // Past 10,000 parts the parts grow instead.
        {200'000 * kMiB, 8 * kMiB, 10'000},
    };
    for (const Case& c : cases) {
        auto parts = PlanParts(c.size, c.preferred);
        ASSERT_TRUE(parts) << c.size;
        EXPECT_EQ(parts->size(), c.parts) << c.size;
        expectTiling(*parts, c.size);
    }
    EXPECT_FALSE(PlanParts(kMaxPartBytes * handler::s3::kMaxParts + 1, 8 * kMiB));
}

TEST(S3Parts, TheLedgerCompletesOnlyWithEveryPartInOrder) {
    handler::s3::PartLedger ledger(3);
    ledger.Done(3, "\"c\"");
    ledger.Done(1, "\"a\"");
    EXPECT_FALSE(ledger.Complete());
    // Numbers outside the plan are the gateway's confusion, not a part.
    ledger.Done(0, "\"x\"");
    ledger.Done(4, "\"x\"");
    EXPECT_FALSE(ledger.Complete());
    ledger.Done(2, "\"b\"");
    EXPECT_TRUE(ledger.Complete());
    EXPECT_EQ(ledger.CompletionBody(),
              "<CompleteMultipartUpload>"
              "<Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag></Part>"
              "<Part><PartNumber>3</PartNumber><ETag>\"c\"</ETag></Part>"
              "</CompleteMultipartUpload>");
    EXPECT_FALSE(handler::s3::PartLedger(0).Complete());
}

TEST(S3Answers, ListingsAndUploadsAreReadFromTheirXml) {
    auto page = handler::s3::ParseListing(
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<Name>b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>tok/1</NextContinuationToken>)"
        R"(<Contents><Key>audio/1_a&amp;b.mp3</Key><ETag>&quot;764e&quot;</ETag><Size>3</Size></Contents>)"
        R"(<Contents><Key>images/2_c.png</Key><Size>12345678901</Size></Contents></ListBucketResult>)");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->objects.size(), 2U);
    EXPECT_EQ(page->objects[0].key, "audio/1_a&b.mp3");
    EXPECT_EQ(page->objects[0].etag, "\"764e\"");
    EXPECT_EQ(page->objects[1].size, 12345678901U);
    EXPECT_EQ(page->next_token, "tok/1");

    auto pending = handler::s3::ParsePendingUploads(
        R"(<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>)"
        R"(<Upload><Key>audio/1_a.mp3</Key><UploadId>2~abc</UploadId></Upload></ListMultipartUploadsResult>)");
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->uploads.size(), 1U);
    EXPECT_EQ(pending->uploads[0].upload_id, "2~abc");
    EXPECT_TRUE(pending->next_key_marker.empty());

    auto id = handler::s3::ParseUploadId(
        "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>2~w2X</UploadId>"
        "</InitiateMultipartUploadResult>");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "2~w2X");
}

TEST(S3Answers, WrongOrBrokenDocumentsAreErrorsNotGuesses) {
    const std::string_view bad[] = {
        "",
        "not xml",
        "<Error><Code>NoSuchBucket</Code></Error>",
        "<ListBucketResult><Contents><Key>a</Key><Size>x</Size></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
        "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>",
        // An entity must never be fetched or expanded from the answer.
        R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><ListBucketResult><Contents><Key>&e;</Key><Size>1</Size></Contents></ListBucketResult>)",
    };
    for (std::string_view xml : bad) {
        EXPECT_FALSE(handler::s3::ParseListing(xml)) << xml;
        EXPECT_FALSE(handler::s3::ParseUploadId(xml)) << xml;
    }
    EXPECT_EQ(handler::s3::ParseErrorCode("<Error><Code>NoSuchBucket</Code></Error>"),
              "NoSuchBucket");
    EXPECT_EQ(handler::s3::ParseErrorCode("<CompleteMultipartUploadResult/>"), std::nullopt);
}

} // namespace

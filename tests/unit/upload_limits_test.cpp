// Each account's room for stored media with its uploads still arriving:
// holds of one account never pass the quota together, a refusal gives its
// share back at once, and an upload that ended makes the others read what is
// stored again.
#include "handler/upload_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

namespace {

using handler::UploadQuota;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the rows say each account stores, as the test sets it.
class Rows {
public:
    UploadQuota::StoredReader reader() {
        return [this](std::int64_t account) -> handler::Result<std::uint64_t> {
            ++reads;
            return stored[account];
        };
    }

    std::map<std::int64_t, std::uint64_t> stored;
    int reads = 0;
};

TEST(UploadQuota, WithoutALimitNothingIsCountedOrRefused) {
    Rows rows;
    UploadQuota quota(std::nullopt, rows.reader());
    UploadQuota::Hold hold(quota, 1);
    EXPECT_TRUE(hold.cover(std::uint64_t{1} << 50));
    EXPECT_TRUE(hold.Declared(std::uint64_t{1} << 60, 0));
    EXPECT_EQ(rows.reads, 0);
}

TEST(UploadQuota, HoldsOfOneAccountNeverPassItsRoomTogether) {
    Rows rows;
    rows.stored[1] = 2 * kMiB;
    UploadQuota quota(10 * kMiB, rows.reader());
    UploadQuota::Hold first(quota, 1);
    UploadQuota::Hold second(quota, 1);
    UploadQuota::Hold elsewhere(quota, 2);
    ASSERT_TRUE(first.Declared(5 * kMiB, 0));
    EXPECT_EQ(quota.Room(1), 3 * kMiB);
    // The page of the first form shows the room without its own bytes.
    EXPECT_EQ(quota.Room(1, &first), 8 * kMiB);

    const auto refused = second.cover(3 * kMiB + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::TooLarge);
    EXPECT_EQ(second.Refused(), 3 * kMiB);
    EXPECT_TRUE(elsewhere.cover(9 * kMiB)) << "another account's room is its own";
}

TEST(UploadQuota, ARefusedHoldGivesItsShareBackAtOnce) {
    Rows rows;
    UploadQuota quota(10 * kMiB, rows.reader());
    UploadQuota::Hold racing(quota, 1);
    UploadQuota::Hold refused(quota, 1);
    ASSERT_TRUE(racing.cover(4 * kMiB));
    ASSERT_TRUE(refused.cover(5 * kMiB));
    ASSERT_FALSE(refused.cover(7 * kMiB));
    // The refused form still exists, but holds nothing the other needs.
    EXPECT_TRUE(racing.cover(9 * kMiB));
}

// A declared length is refused only where its files must pass the room: a
// form of text alone goes through a full account, and a form whose files
// may fit holds what room there is.
TEST(UploadQuota, ADeclaredLengthIsRefusedOnlyWhereItsFilesMustPassTheRoom) {
    Rows rows;
    rows.stored[1] = 10 * kMiB;
    UploadQuota quota(10 * kMiB, rows.reader());
    UploadQuota::Hold text_only(quota, 1);
    EXPECT_TRUE(text_only.Declared(4096, 256 * 1024)) << "a full account still saves its settings";
    EXPECT_FALSE(text_only.cover(1));

    rows.stored[2] = 9 * kMiB;
    UploadQuota::Hold may_fit(quota, 2);
    ASSERT_TRUE(may_fit.Declared(kMiB + 1000, 2000));
    EXPECT_EQ(may_fit.Held(), kMiB);
    EXPECT_TRUE(may_fit.cover(kMiB));
    EXPECT_FALSE(may_fit.cover(kMiB + 1));
    UploadQuota::Hold must_pass(quota, 3);
    rows.stored[3] = 9 * kMiB;
    EXPECT_FALSE(must_pass.Declared(kMiB + 3000, 2000));
    EXPECT_EQ(must_pass.Refused(), kMiB);
}

TEST(UploadQuota, AnUploadThatEndedMakesTheOthersReadWhatIsStoredAgain) {
    Rows rows;
    UploadQuota quota(10 * kMiB, rows.reader());
    UploadQuota::Hold later(quota, 1);
    ASSERT_TRUE(later.cover(1 * kMiB));
    {
        UploadQuota::Hold stored_first(quota, 1);
        ASSERT_TRUE(stored_first.Declared(4 * kMiB, 0));
        rows.stored[1] = 4 * kMiB; // its row written before its hold goes
    }
    // Not the 9 MiB that the rows read before it ended would leave.
    ASSERT_FALSE(later.cover(7 * kMiB));
    EXPECT_EQ(later.Refused(), 6 * kMiB);
}

} // namespace

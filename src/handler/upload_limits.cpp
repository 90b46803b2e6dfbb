#include "handler/upload_limits.hpp"

#include "handler/media_store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace handler {

namespace {

// Taken this far ahead where it fits, so the quota's lock is taken about
// once a mebibyte, not for every piece the parser hands on.
constexpr std::uint64_t kHoldStep = 1024 * 1024;

// What an upload form's text fields at their caps and its part headers may
// take of its body: a declared length is refused unread only when its files
// alone must pass the room, so a form without files always gets through.
constexpr std::uint64_t kNotFiles = 256 * 1024;

// The Content-Length value when it is a plain number.
[[nodiscard]] std::optional<std::uint64_t> declaredLength(const http::Request& r) {
    const std::string_view text = r.header("Content-Length");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

[[nodiscard]] std::uint64_t roomWithin(std::uint64_t limit, std::uint64_t taken) {
    return taken < limit ? limit - taken : 0;
}

} // namespace

UploadQuota::UploadQuota(std::optional<std::uint64_t> limit, StoredReader stored)
    : limit_(limit)
    , stored_(std::move(stored)) {}

Result<std::uint64_t> UploadQuota::Room(std::int64_t account, const Hold* mine) const {
    if (!limit_) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    auto stored = stored_(account);
    if (!stored) {
        return stored;
    }
    const std::lock_guard lock(mutex_);
    const auto entry = accounts_.find(account);
    std::uint64_t others = entry == accounts_.end() ? 0 : entry->second.held;
    if (mine != nullptr) {
        others -= std::min(others, mine->held_);
    }
    // Saturating: a quota near the top of the range never wraps.
    const std::uint64_t taken =
        std::min(*stored, std::numeric_limits<std::uint64_t>::max() - others);
    return roomWithin(*limit_, taken + others);
}

UploadQuota::Hold::Hold(UploadQuota& quota, std::int64_t account)
    : quota_(&quota)
    , account_(account) {
    const std::lock_guard lock(quota.mutex_);
    ++quota.accounts_[account].holds;
}

UploadQuota::Hold::~Hold() {
    const std::lock_guard lock(quota_->mutex_);
    auto entry = quota_->accounts_.find(account_);
    if (entry == quota_->accounts_.end()) {
        return;
    }
    UploadQuota::Account& mine = entry->second;
    mine.held -= std::min(mine.held, held_);
    ++mine.generation;
    if (--mine.holds == 0) {
        quota_->accounts_.erase(entry);
    }
}

std::uint64_t UploadQuota::Hold::Held() const {
    const std::lock_guard lock(quota_->mutex_);
    return held_;
}

http::Result<std::uint64_t> UploadQuota::Hold::cover(std::uint64_t total) {
    const std::uint64_t pad = (kHoldStep - total % kHoldStep) % kHoldStep;
    return take(total,
                total > std::numeric_limits<std::uint64_t>::max() - pad ? total : total + pad);
}

http::Result<void> UploadQuota::Hold::Declared(std::uint64_t length, std::uint64_t not_files) {
    if (auto held = take(length > not_files ? length - not_files : 0, length); !held) {
        return std::unexpected(std::move(held.error()));
    }
    return {};
}

http::Result<std::uint64_t> UploadQuota::Hold::take(std::uint64_t need, std::uint64_t want) {
    UploadQuota& quota = *quota_;
    if (!quota.limit_) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    for (;;) {
        std::uint64_t generation = 0;
        {
            const std::lock_guard lock(quota.mutex_);
            if (need <= held_) {
                return held_;
            }
            generation = quota.accounts_.at(account_).generation;
        }
        // Read outside the lock: the rows change only when one of this
        // account's holds goes, which the generation tells.
        if (!stored_ || generation != generation_seen_) {
            auto stored = quota.stored_(account_);
            if (!stored) {
                unreadable_ = true;
                return http::Fail("reading the account's stored media: " + stored.error().message);
            }
            stored_ = *stored;
            generation_seen_ = generation;
        }
        const std::lock_guard lock(quota.mutex_);
        UploadQuota::Account& mine = quota.accounts_.at(account_);
        if (mine.generation != generation_seen_) {
            continue; // another upload of the account ended between the read and now
        }
        const std::uint64_t others = mine.held - held_;
        const std::uint64_t taken =
            std::min(*stored_, std::numeric_limits<std::uint64_t>::max() - others) + others;
        const std::uint64_t room = roomWithin(*quota.limit_, taken);
        if (need > room) {
            // Given back at once, so an upload racing this one is not
            // refused for room this one no longer takes.
            mine.held = others;
            held_ = 0;
            refused_room_ = room;
            return http::Fail(http::ErrorKind::TooLarge, "the account's storage quota is used");
        }
        const std::uint64_t grant = std::max(need, std::min(want, room));
        mine.held = others + grant;
        held_ = grant;
        return held_;
    }
}

std::unique_ptr<UploadQuota::Hold> HoldQuota(const UploadLimits& limits, const http::Request& r) {
    if (limits.quota == nullptr || !limits.quota->Limit()) {
        return nullptr;
    }
    return std::make_unique<UploadQuota::Hold>(*limits.quota, r.user_id);
}

std::expected<void, UploadRefused> ReadUploadForm(http::Request& r,
                                                  std::size_t memory_budget,
                                                  const UploadLimits& limits,
                                                  UploadQuota::Hold* hold) {
    ChargeSpoolsToAccount(r);
    http::MultipartLimits& parse = r.multipart_limits;
    if (limits.max_form) {
        parse.max_body_bytes = *limits.max_form;
    }
    if (hold != nullptr) {
        parse.file_allowance = hold;
        // One past the form's limit is refused as such by the parse below.
        if (const auto declared = declaredLength(r);
            declared && *declared <= parse.max_body_bytes) {
            if (auto held = hold->Declared(*declared, kNotFiles); !held) {
                return std::unexpected(UploadRefused{.error = std::move(held.error()),
                                                     .room = hold->Refused(),
                                                     .unreadable = hold->Unreadable()});
            }
        }
    }
    if (auto parsed = r.parse_multipart(memory_budget); !parsed) {
        return std::unexpected(
            UploadRefused{.error = std::move(parsed.error()),
                          .room = hold != nullptr ? hold->Refused() : std::nullopt,
                          .unreadable = hold != nullptr && hold->Unreadable()});
    }
    return {};
}

UploadRoom
RoomFor(const UploadLimits& limits, std::int64_t account, const UploadQuota::Hold* mine) {
    UploadRoom room{.max_form = limits.max_form, .room = std::nullopt, .quota = std::nullopt};
    if (limits.quota != nullptr && limits.quota->Limit()) {
        room.quota = limits.quota->Limit();
        // A room that can't be read is left to the server to judge.
        if (auto left = limits.quota->Room(account, mine)) {
            room.room = *left;
        }
    }
    return room;
}

} // namespace handler

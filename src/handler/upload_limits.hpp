// What an operator lets uploads take: the largest form, and each account's
// total of stored media counted together with its uploads still arriving.
#pragma once

#include "handler/error.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace handler {

// Each account's room for stored media (ECHOMILL_QUOTA_MB), and the bytes of
// its uploads still arriving: counted together, so two uploads at once can't
// both take the last room.
class UploadQuota {
public:
    // How many bytes an account's rows say it stores.
    using StoredReader = std::function<Result<std::uint64_t>(std::int64_t account)>;

    class Hold;

    // `limit` nothing: no quota, nothing counted.
    UploadQuota(std::optional<std::uint64_t> limit, StoredReader stored);
    UploadQuota(const UploadQuota&) = delete;
    UploadQuota& operator=(const UploadQuota&) = delete;

    [[nodiscard]] std::optional<std::uint64_t> Limit() const { return limit_; }

    // What the account stores now; an upload not yet stored is not counted.
    [[nodiscard]] Result<std::uint64_t> Stored(std::int64_t account) const {
        return stored_(account);
    }

    // The room left to one more upload of the account (or to `mine`, whose
    // own bytes are not counted against it): the limit less what is stored
    // and what the account's other uploads hold, 0 when they pass it.
    [[nodiscard]] Result<std::uint64_t> Room(std::int64_t account,
                                             const Hold* mine = nullptr) const;

private:
    struct Account {
        std::size_t holds = 0;
        std::uint64_t held = 0;
        // Moves on when one of its holds goes: that upload is stored or gone,
        // and what the rows say must be read again.
        std::uint64_t generation = 0;
    };

    std::optional<std::uint64_t> limit_;
    StoredReader stored_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Account> accounts_; // only accounts with a hold
};

// One form's share of its account's room, taken as its files arrive and
// given back with the hold: after its upload is stored (a moment counted
// twice, never not at all) or refused.
class UploadQuota::Hold final : public http::FileAllowance {
public:
    Hold(UploadQuota& quota, std::int64_t account);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() override;

    // Grows the hold to `total` file bytes, a step ahead where that fits.
    [[nodiscard]] http::Result<std::uint64_t> cover(std::uint64_t total) override;

    // Holds a declared body's length at once, as much of it as the room
    // has: its files can be no larger, so the hold rarely grows while it
    // arrives. Refused only when the files must pass the room, that is when
    // the length less `not_files` (what its text and framing may take)
    // does.
    [[nodiscard]] http::Result<void> Declared(std::uint64_t length, std::uint64_t not_files);

    // The room there was when this form was refused for passing it.
    [[nodiscard]] std::optional<std::uint64_t> Refused() const { return refused_room_; }

    // Whether the refusal came of the stored media being unreadable (a busy
    // database), not of the quota.
    [[nodiscard]] bool Unreadable() const { return unreadable_; }

    [[nodiscard]] UploadQuota& Quota() const { return *quota_; }

    [[nodiscard]] std::int64_t Account() const { return account_; }

    [[nodiscard]] std::uint64_t Held() const;

private:
    friend class UploadQuota; // reads held_ under its own lock

    // The hold grown to at least `need`, to `want` as far as the room has
    // it; refused (and given back) where `need` doesn't fit.
    [[nodiscard]] http::Result<std::uint64_t> take(std::uint64_t need, std::uint64_t want);

    UploadQuota* quota_;
    std::int64_t account_;
    std::uint64_t held_ = 0;              // guarded by the quota's mutex
    std::optional<std::uint64_t> stored_; // as read at generation_seen_
    std::uint64_t generation_seen_ = 0;
    std::optional<std::uint64_t> refused_room_;
    bool unreadable_ = false;
};

// What an operator lets uploads take.
struct UploadLimits {
    // The largest upload form, in bytes (ECHOMILL_MAX_UPLOAD_MB); nothing: no limit.
    std::optional<std::uint64_t> max_form;
    // Every account's quota, shared by every form that uploads; nullptr: none.
    UploadQuota* quota = nullptr;
};

// The hold of the signed-in account's upload against its quota; nullptr
// when there is no quota.
[[nodiscard]] std::unique_ptr<UploadQuota::Hold> HoldQuota(const UploadLimits& limits,
                                                           const http::Request& r);

// What kept an upload form from being read.
struct UploadRefused {
    http::Error error; // as the form's parse failed
    // The room left when the form was refused for passing the quota.
    std::optional<std::uint64_t> room;
    // The account's stored media could not be read to judge it.
    bool unreadable = false;
};

// Reads r's multipart form as an upload of the signed-in account: its spools
// charged to it, the whole form at most limits.max_form bytes, its files
// counted by `hold` (nullptr: no quota) against the account's room. A form
// whose declared length passes the limit, or whose files it says must pass
// the room, is refused before a byte is read; a declared length is held for
// the form at once, so of two forms racing for the last room the later is
// refused unread too.
[[nodiscard]] std::expected<void, UploadRefused> ReadUploadForm(http::Request& r,
                                                                std::size_t memory_budget,
                                                                const UploadLimits& limits,
                                                                UploadQuota::Hold* hold);

// What the upload page tells its script, so a form that would be refused is
// not sent: the largest form and the account's room, each nothing when
// unlimited (or, for the room, unreadable: the server judges it then).
struct UploadRoom {
    std::optional<std::uint64_t> max_form;
    std::optional<std::uint64_t> room;
    std::optional<std::uint64_t> quota; // the limit the room is of
};

[[nodiscard]] UploadRoom
RoomFor(const UploadLimits& limits, std::int64_t account, const UploadQuota::Hold* mine = nullptr);

} // namespace handler

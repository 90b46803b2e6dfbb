// Sign-in guessing limits: failed sign-ins are counted per typed e-mail
// address and per client address, each in a window that opens with its first
// failure; past either limit a try is refused before any password is checked.
#pragma once

#include "handler/stats/address.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {
class Request;
}

namespace handler {

struct SigninLimits {
    std::uint32_t per_account = 10;
    std::uint32_t per_address = 30;
    std::chrono::seconds window{15 * 60};
    // Windows each of the two tables holds at most (about 90 bytes each, so
    // under 6 MiB per table when full): the oldest window goes first. Why
    // this many is told where the tables are made.
    std::size_t capacity = 65536;
};

// Keys may be chosen by whoever sends requests: a table of them hashes with a
// secret of this process, so no one can make its keys collide.
struct SecretKeyHash {
    std::array<std::uint8_t, 16> secret;

    [[nodiscard]] static SecretKeyHash Random();
    std::size_t operator()(const std::array<std::uint8_t, 16>& key) const;
};

// Failure counts by key in fixed windows, bounded to `capacity` windows kept
// in the order they opened.
class FailureWindows {
public:
    using Key = std::array<std::uint8_t, 16>;
    using TimePoint = std::chrono::steady_clock::time_point;

    FailureWindows(std::uint32_t limit, std::chrono::seconds window, std::size_t capacity);

    // How long `key` must wait before trying again; zero when it may now.
    [[nodiscard]] std::chrono::steady_clock::duration Wait(const Key& key, TimePoint now) const;
    // One more failure, in the open window or in a new one.
    void Count(const Key& key, TimePoint now);
    // Takes back one failure counted in the open window.
    void Uncount(const Key& key, TimePoint now);
    void Forget(const Key& key);

    [[nodiscard]] std::size_t size() const { return index_.size(); }

private:
    struct Slot {
        Key key{};
        TimePoint opened{};
        std::uint32_t failures = 0;
        bool live = false;
    };

    // The ring index of the window of `key` still open at `now`.
    [[nodiscard]] std::optional<std::size_t> openAt(const Key& key, TimePoint now) const;
    void start(const Key& key, TimePoint now);

    const std::uint32_t limit_;
    const std::chrono::seconds window_;
    const std::size_t capacity_;
    std::vector<Slot> ring_; // grows to capacity_, then overwritten oldest first
    std::size_t next_ = 0;   // where the next window goes once the ring is full
    std::unordered_map<Key, std::size_t, SecretKeyHash> index_;
};

class SigninLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `trusted`: the fronts whose X-Forwarded-For names the client, as for
    // the statistics. `clock` is the steady clock unless a test sets it.
    explicit SigninLimiter(stats::TrustedProxies trusted,
                           SigninLimits limits = {},
                           Clock clock = &std::chrono::steady_clock::now);

    // Whose try a request is, as far as addresses go: the client the
    // statistics would count, an IPv6 client by its /64 (one customer's
    // network, where a host can pick any address).
    [[nodiscard]] stats::IpAddress ClientOf(const http::Request& r) const;

    // A try to sign in as `email` from `client`: nullopt when it may go on,
    // and then it counts as failed until Succeeded says otherwise, so that
    // tries at once cannot pass the limit together; else how long to wait
    // (whole seconds, at least one).
    [[nodiscard]] std::optional<std::chrono::seconds> Admit(std::string_view email,
                                                            const stats::IpAddress& client);

    // The admitted try had the right password: the account's count is
    // forgotten and the address gets its try back.
    void Succeeded(std::string_view email, const stats::IpAddress& client);

    // The admitted try was not answered (the store failed): it counts for
    // neither the account nor the address.
    void Unchecked(std::string_view email, const stats::IpAddress& client);

private:
    [[nodiscard]] FailureWindows::Key accountKey(std::string_view email) const;

    const stats::TrustedProxies trusted_;
    const Clock clock_;
    std::array<std::uint8_t, 32> email_secret_{};
    std::mutex mutex_;
    FailureWindows accounts_;
    FailureWindows addresses_;
};

} // namespace handler

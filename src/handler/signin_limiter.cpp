/*
 * Counts failed sign-in tries in two tables of timed windows, one keyed by a digest of the typed
 * e-mail and one by the client address, and turns full windows into waiting times. Admit counts a
 * try as failed before its outcome is known; the caller then reports a right password through
 * Succeeded and an unanswered check through Unchecked, while a wrong password needs no further
 * call. Each table is a ring of slots with a hash index into it. The tables do no locking
 * themselves: SigninLimiter's mutex covers both.
 */
#include "handler/signin_limiter.hpp"

#include "http/request.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace handler {

SecretKeyHash SecretKeyHash::Random() {
    // Safe to call again; without it the random source still reads the system's.
    [[maybe_unused]] const int started = sodium_init();
    SecretKeyHash hash{};
    static_assert(sizeof hash.secret == crypto_shorthash_KEYBYTES);
    randombytes_buf(hash.secret.data(), hash.secret.size());
    return hash;
}

std::size_t SecretKeyHash::operator()(const std::array<std::uint8_t, 16>& key) const {
    std::array<unsigned char, crypto_shorthash_BYTES> digest{};
    crypto_shorthash(digest.data(), key.data(), key.size(), secret.data());
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), std::min(sizeof hash, digest.size()));
    return hash;
}

// A capacity of 0 is raised to 1, since start() takes ring positions modulo capacity_ and needs a
// slot to overwrite.
FailureWindows::FailureWindows(std::uint32_t limit,
                               std::chrono::seconds window,
                               std::size_t capacity)
    : limit_(limit)
    , window_(window)
    , capacity_(std::max<std::size_t>(capacity, 1))
    , index_(0, SecretKeyHash::Random()) {}

std::optional<std::size_t> FailureWindows::openAt(const Key& key, TimePoint now) const {
    const auto found = index_.find(key);
    // A window is closed at exactly opened + window_: with 900 s and a start at second 100, it is
    // open up to but not including second 1000. Wait therefore gets a positive rest for a full
    // window.
    if (found == index_.end() || now >= ring_[found->second].opened + window_) {
        return std::nullopt;
    }
    return found->second;
}

std::chrono::steady_clock::duration FailureWindows::Wait(const Key& key, TimePoint now) const {
    const std::optional<std::size_t> at = openAt(key, now);
    if (!at || ring_[*at].failures < limit_) {
        return {};
    }
    return ring_[*at].opened + window_ - now;
}

void FailureWindows::Count(const Key& key, TimePoint now) {
    if (const std::optional<std::size_t> at = openAt(key, now)) {
        ++ring_[*at].failures;
        return;
    }
    start(key, now);
}

void FailureWindows::Uncount(const Key& key, TimePoint now) {
    // The test for zero keeps the unsigned count from wrapping to a huge number, which would lock
    // the key out. A window brought down to zero stays open with its old start.
    if (const std::optional<std::size_t> at = openAt(key, now); at && ring_[*at].failures > 0) {
        --ring_[*at].failures;
    }
}

void FailureWindows::Forget(const Key& key) {
    if (const auto found = index_.find(key); found != index_.end()) {
        // The slot stays in the ring, marked dead, because removing it would shift the positions
        // index_ holds.
        ring_[found->second].live = false;
        index_.erase(found);
    }
}

// A new window goes behind all others, so the ring stays in the order the
// windows opened and the one it overwrites is always the oldest.
void FailureWindows::start(const Key& key, TimePoint now) {
    // Any older slot of this key must be dead first; were it still live, overwriting it later
    // would erase the index entry of the new window.
    Forget(key);
    std::size_t at = ring_.size();
    if (ring_.size() < capacity_) {
        ring_.emplace_back();
    } else {
        at = next_;
        next_ = (next_ + 1) % capacity_;
        if (ring_[at].live) {
            index_.erase(ring_[at].key);
        }
    }
    ring_[at] = Slot{.key = key, .opened = now, .failures = 1, .live = true};
    index_[key] = at;
}

SigninLimiter::SigninLimiter(stats::TrustedProxies trusted, SigninLimits limits, Clock clock)
    : trusted_(std::move(trusted))
    , clock_(std::move(clock))
    , accounts_(limits.per_account, limits.window, limits.capacity)
    , addresses_(limits.per_address, limits.window, limits.capacity) {
    // Members are built before this body runs, so SecretKeyHash::Random has already called
    // sodium_init.
    randombytes_buf(email_secret_.data(), email_secret_.size());
}

stats::IpAddress SigninLimiter::ClientOf(const http::Request& r) const {
    const stats::IpAddress peer = stats::FromSockaddr(r.peer_sockaddr);
    const std::string_view forwarded =
        trusted_.empty() ? std::string_view{} : stats::LastForwardedFor(r);
    return stats::ListenerNetwork(stats::ClientAddress(peer, forwarded, trusted_));
}

// Typed addresses of any length take the same room: a keyed digest of 16
// bytes, never the text.
FailureWindows::Key SigninLimiter::accountKey(std::string_view email) const {
    FailureWindows::Key key{};
    crypto_generichash(key.data(),
                       key.size(),
                       reinterpret_cast<const unsigned char*>(email.data()),
                       email.size(),
                       email_secret_.data(),
                       email_secret_.size());
    return key;
}

std::optional<std::chrono::seconds> SigninLimiter::Admit(std::string_view email,
                                                         const stats::IpAddress& client) {
    const FailureWindows::Key account = accountKey(email);
    const std::lock_guard lock(mutex_);
    // Read under the lock, so that windows enter the rings in the order of their times.
    const auto now = clock_();
    // Both waits are looked up before anything is counted, so a refused try adds to neither table
    // and does not prolong the wait.
    const auto wait = std::max(accounts_.Wait(account, now), addresses_.Wait(client.bytes, now));
    if (wait > std::chrono::steady_clock::duration::zero()) {
        // Rounded up, so 899.2 s becomes 900 and a client that waits as told finds the window
        // closed.
        return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
    }
    accounts_.Count(account, now);
    addresses_.Count(client.bytes, now);
    return std::nullopt;
}

void SigninLimiter::Succeeded(std::string_view email, const stats::IpAddress& client) {
    const FailureWindows::Key account = accountKey(email);
    const std::lock_guard lock(mutex_);
    accounts_.Forget(account);
    // Only this one try is taken back: forgetting the address would also wipe its failures against
    // other accounts.
    addresses_.Uncount(client.bytes, clock_());
}

void SigninLimiter::Unchecked(std::string_view email, const stats::IpAddress& client) {
    const FailureWindows::Key account = accountKey(email);
    const std::lock_guard lock(mutex_);
    const auto now = clock_();
    accounts_.Uncount(account, now);
    addresses_.Uncount(client.bytes, now);
}

} // namespace handler

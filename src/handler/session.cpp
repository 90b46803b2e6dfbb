/*
 * Issues random sign-in tokens, resolves them to user IDs and guards handlers with them. Plain
 * sessions sit in one map by raw token, kept ones in another by the token's hash with an expiry,
 * and one mutex covers both. Store calls, hashing and random draws happen outside that mutex, and
 * changes to kept sessions reach the database before memory. Kept sessions from an earlier run are
 * found only after LoadKept has filled the map. On a request, the guards pass the cookie's token
 * to Get, and RequireAuth puts the resulting ID on the request, where UserIDFromContext reads it.
 */
#include "handler/session.hpp"

#include "handler/log.hpp"
#include "handler/password.hpp"
#include "handler/tokens.hpp"

#include <array>
#include <thread>
#include <utility>

namespace handler {

namespace {

constexpr std::size_t kTokenBytes = 32;

[[nodiscard]] std::string hexLower(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f becomes "3f".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// A fresh token of 64 lower-case hex digits; drawn before any lock is taken.
[[nodiscard]] Result<std::string> drawToken() {
    std::array<unsigned char, kTokenBytes> bytes{};
    // The array starts zeroed, so a failed fill must return here, or a predictable token would go
    // out.
    if (auto filled = FillRandom(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    return hexLower(bytes);
}

[[nodiscard]] std::int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string KeptSessionHash(std::string_view token) {
    return token.empty() ? std::string() : HashOneTimeToken(token);
}

// The store is held by pointer and not owned, so it must outlive this object.
SessionStore::SessionStore(store::Store& store, Clock clock)
    : store_(&store)
    , clock_(clock ? std::move(clock) : Clock(&systemNow)) {}

std::int64_t SessionStore::now() const {
    // A default-constructed SessionStore has an empty clock_, and calling an empty std::function
    // throws.
    return clock_ ? clock_() : systemNow();
}

Result<std::string> SessionStore::Create(std::int64_t user_id) {
    auto token = drawToken();
    if (!token) {
        return token;
    }
    {
        std::lock_guard lock(mutex_);
        sessions_.insert_or_assign(*token, user_id);
    }
    return token;
}

store::Result<std::string> SessionStore::CreateKept(std::int64_t user_id) {
    if (store_ == nullptr) {
        return std::unexpected(
            store::Error{store::Error::Kind::Engine, "sessions are not kept here"});
    }
    auto token = drawToken();
    if (!token) {
        return std::unexpected(store::Error{store::Error::Kind::Engine, token.error().message});
    }
    std::string hash = HashOneTimeToken(*token);
    // Whole seconds: a sign-in at 1,700,000,000 expires 2,592,000 seconds later, at 1,702,592,000.
    const std::int64_t expires_at = now() + kKeptSessionLife.count();
    // Written before it is held: a session the database lost would end
    // unseen at the next restart.
    if (auto added = store_->AddPersistentSession(hash, user_id, expires_at); !added) {
        return std::unexpected(std::move(added.error()));
    }
    std::lock_guard lock(mutex_);
    kept_.insert_or_assign(std::move(hash), Kept{.user_id = user_id, .expires_at = expires_at});
    return *std::move(token);
}

store::Result<void> SessionStore::LoadKept() {
    if (store_ == nullptr) {
        return {};
    }
    // One reading of the clock serves both the removal and the query, so they agree on what has
    // expired.
    const std::int64_t at = now();
    if (auto swept = store_->DeleteExpiredPersistentSessions(at); !swept) {
        return std::unexpected(std::move(swept.error()));
    }
    auto live = store_->LivePersistentSessions(at);
    if (!live) {
        return std::unexpected(std::move(live.error()));
    }
    std::lock_guard lock(mutex_);
    for (store::PersistentSession& session : *live) {
        // Merges into what is already held: a hash seen before is overwritten, and none is
        // dropped.
        kept_.insert_or_assign(std::move(session.TokenHash),
                               Kept{.user_id = session.UserID, .expires_at = session.ExpiresAt});
    }
    return {};
}

std::optional<std::int64_t> SessionStore::Get(std::string_view token) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(token); it != sessions_.end()) {
            return it->second;
        }
        // With no kept sessions the answer is already known, which spares hashing the token.
        if (kept_.empty()) {
            return std::nullopt;
        }
    }
    // Hashed with the mutex released, so other requests aren't held up. The map may change
    // meanwhile, hence the fresh lookup below.
    const std::string hash = HashOneTimeToken(token);
    const std::int64_t at = now();
    std::lock_guard lock(mutex_);
    auto it = kept_.find(hash);
    // A session is dead from the very second it expires: with expires_at 1000 it is live at 999
    // and refused at 1000. The entry itself stays until SweepExpired erases it.
    if (it == kept_.end() || it->second.expires_at <= at) {
        return std::nullopt;
    }
    return it->second.user_id;
}

store::Result<void> SessionStore::Delete(std::string_view token) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(token); it != sessions_.end()) {
            sessions_.erase(it);
            return {};
        }
        if (kept_.empty()) {
            return {};
        }
    }
    const std::string hash = HashOneTimeToken(token);
    {
        std::lock_guard lock(mutex_);
        // A token nobody holds costs no database call.
        if (!kept_.contains(hash)) {
            return {};
        }
    }
    // store_ can't be null here: kept_ is filled only by CreateKept and LoadKept, and both return
    // early without a store. The mutex is free during the call, so Get still accepts the session
    // until the erase below.
    if (auto deleted = store_->DeletePersistentSession(hash); !deleted) {
        return deleted;
    }
    std::lock_guard lock(mutex_);
    kept_.erase(hash);
    return {};
}

void SessionStore::forgetKept(std::int64_t user_id, std::string_view keep_hash) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& session) {
        return session.second.user_id == user_id && session.first != keep_hash;
    });
}

void SessionStore::forgetPlain(std::int64_t user_id, std::string_view keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& session) {
        return session.second == user_id && session.first != keep;
    });
}

store::Result<void> SessionStore::DeleteUserSessions(std::int64_t user_id, std::string_view keep) {
    // The database first: when it fails, no session has ended and the
    // podcaster can simply try again.
    if (store_ != nullptr) {
        // The database knows sessions by hash alone, so the one to spare is named by its hash too.
        if (auto deleted = store_->DeleteUserPersistentSessions(user_id, KeptSessionHash(keep));
            !deleted) {
            return deleted;
        }
    }
    ForgetUserSessions(user_id, keep);
    return {};
}

// The caller needn't say which kind of session `keep` is: plain ones are compared with the raw
// token, kept ones with its hash.
void SessionStore::ForgetUserSessions(std::int64_t user_id, std::string_view keep) {
    forgetPlain(user_id, keep);
    forgetKept(user_id, KeptSessionHash(keep));
}

store::Result<std::int64_t> SessionStore::SweepExpired() {
    if (store_ == nullptr) {
        return 0;
    }
    const std::int64_t at = now();
    auto swept = store_->DeleteExpiredPersistentSessions(at);
    if (!swept) {
        return swept;
    }
    std::lock_guard lock(mutex_);
    // The same `<=` as in Get, so only sessions Get already refuses are erased. The result
    // returned is the store's, not a count of these entries.
    std::erase_if(kept_, [&](const auto& session) { return session.second.expires_at <= at; });
    return swept;
}

void SweepExpiredSessionsHourly(SessionStore& sessions) {
    // The detached thread holds a reference and never ends, so `sessions` must live as long as the
    // process. It sleeps first, so the first sweep comes an hour after the start; a failed one is
    // logged and tried again an hour later.
    std::thread([&sessions] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(1));
            if (auto swept = sessions.SweepExpired(); !swept) {
                LogLine("removing expired sessions failed: " + swept.error().message);
            }
        }
    }).detach();
}

http::Cookie SessionCookie(std::string token, bool secure) {
    // Lax keeps the cookie off cross-site form posts, so another site cannot
    // make a signed-in browser create or delete episodes.
    return http::Cookie{.name = std::string(kSessionCookie),
                        .value = std::move(token),
                        .path = std::string("/"),
                        .max_age = std::nullopt,
                        .http_only = true,
                        .same_site = std::string("Lax"),
                        .secure = secure};
}

http::Cookie KeptSessionCookie(std::string token, bool secure) {
    http::Cookie cookie = SessionCookie(std::move(token), secure);
    cookie.max_age = static_cast<int>(kKeptSessionLife.count());
    return cookie;
}

http::Cookie ClearSessionCookie() {
    // Browsers replace a cookie only when name and path match, so both must stay equal to those in
    // SessionCookie, or the old cookie would survive.
    return http::Cookie{.name = std::string(kSessionCookie),
                        .value = std::string(),
                        .path = std::string("/"),
                        .max_age = 0,
                        .http_only = false,
                        .same_site = std::string(),
                        .secure = false};
}

std::optional<std::int64_t> AuthMiddleware::liveSession(const http::Request& r) const {
    std::optional<std::string> token = r.cookie(kSessionCookie);
    if (!token) {
        return std::nullopt;
    }
    return Sessions.Get(*token);
}

http::Handler AuthMiddleware::RequireAuth(http::Handler next) {
    // The returned handler captures `this`, so the middleware must outlive every handler it wraps.
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        std::optional<std::int64_t> user_id = liveSession(r);
        if (!user_id) {
            // A 303 makes the browser follow with a GET, so a refused form post isn't sent again
            // to the sign-in page.
            http::redirect(w, r, "/signin", 303);
            return;
        }
        // Set before `next` runs, since the wrapped handler reads its user from here.
        r.user_id = *user_id;
        next(w, r);
    };
}

http::Handler AuthMiddleware::RedirectIfAuthed(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Uses the same check as RequireAuth, so a stale or unknown cookie counts as signed out
        // and the request goes on to `next`.
        if (liveSession(r)) {
            http::redirect(w, r, "/", 303);
            return;
        }
        next(w, r);
    };
}

std::int64_t UserIDFromContext(const http::Request& r) {
    return r.user_id;
}

} // namespace handler

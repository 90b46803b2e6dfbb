#include "handler/session.hpp"

#include "handler/password.hpp"

#include <array>
#include <utility>

namespace handler {

namespace {

constexpr std::size_t kTokenBytes = 32;

[[nodiscard]] std::string hexLower(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace

Result<std::string> SessionStore::Create(std::int64_t user_id) {
    // Drawn before the lock: the lock guards the map and nothing else.
    std::array<unsigned char, kTokenBytes> bytes{};
    if (auto filled = FillRandom(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    std::string token = hexLower(bytes);
    {
        std::lock_guard lock(mutex_);
        sessions_.insert_or_assign(token, user_id);
    }
    return token;
}

std::optional<std::int64_t> SessionStore::Get(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void SessionStore::Delete(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(token); it != sessions_.end()) {
        sessions_.erase(it);
    }
}

void SessionStore::DeleteUserSessions(std::int64_t user_id, std::string_view keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& session) {
        return session.second == user_id && session.first != keep;
    });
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

http::Cookie ClearSessionCookie() {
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
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        std::optional<std::int64_t> user_id = liveSession(r);
        if (!user_id) {
            http::redirect(w, r, "/signin", 303);
            return;
        }
        r.user_id = *user_id;
        next(w, r);
    };
}

http::Handler AuthMiddleware::RedirectIfAuthed(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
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

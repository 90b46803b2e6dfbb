#include "handler/auth.hpp"

#include "handler/failure.hpp"
#include "handler/field_limits.hpp"
#include "handler/password.hpp"
#include "handler/tokens.hpp"
#include "handler/words.hpp"
#include "http/cookie.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace handler {

namespace {

constexpr std::string_view kRequiredMessage = "Email and password are required.";
constexpr std::string_view kInternalMessage = "Internal error.";
constexpr std::string_view kExistsMessage = "A user with that email already exists.";
constexpr std::string_view kInvalidMessage = "Invalid email or password.";
constexpr std::string_view kShortPasswordMessage = "Password must be at least 8 characters.";
constexpr std::string_view kClosedMessage = "Sign-up is closed. Existing accounts can sign in.";
constexpr std::string_view kInvitationNeededMessage =
    "Sign-up needs an invitation. Ask the operator of this server for an invitation link.";
constexpr std::string_view kInvitationInvalidMessage =
    "This invitation link has been used, has expired or is not known. Ask the operator of this "
    "server for a new one.";
constexpr std::string_view kResetInvalidMessage =
    "This link to set a new password has been used, has expired or is not known. Ask the "
    "operator of this server for a new one.";
constexpr std::string_view kResetDoneMessage =
    "Your password has been changed and every session of the account has been signed out.";
constexpr std::size_t kMinPasswordCharacters = 8;
constexpr std::size_t kHashBytes = 60;

// The sign-up form again, with what was typed and the message beside its field.
[[nodiscard]] PageData
signupAgain(std::string_view message, std::string email, FormField field = FormField::None) {
    return AuthFormData(
        {.Error = std::string(message), .Email = std::move(email), .ErrorField = field});
}

[[nodiscard]] std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The sign-up page without its form, saying why.
[[nodiscard]] PageData signupRefused(std::string_view message) {
    PageData data = ErrorData({});
    data["Refused"] = std::string(message);
    return data;
}

// The reset page: its form (with the token and an optional message), or
// only `notice` when there is nothing to type.
[[nodiscard]] PageData
resetPage(std::string_view token, std::string_view error = {}, std::string_view notice = {}) {
    PageData data =
        AuthFormData({.Error = std::string(error),
                      .Email = {},
                      .ErrorField = error.empty() ? FormField::None : FormField::Password});
    data["Token"] = std::string(token);
    if (!notice.empty()) {
        data["Notice"] = std::string(notice);
    }
    return data;
}

// The sign-in form again with the address typed, unless it is over its
// cap, and "Keep me signed in" as it was.
[[nodiscard]] PageData signinAgain(std::string_view message, std::string email, bool keep) {
    if (FieldTooLong("Email", email, FieldKind::Email)) {
        email.clear();
    }
    PageData data = AuthFormData({.Error = std::string(message), .Email = std::move(email)});
    data["Remember"] = PageData(keep);
    return data;
}

// A browser sends a checked box as "on" unless it names a value.
[[nodiscard]] bool keepAsked(http::Request& r) {
    return !r.form_value("remember").empty();
}

// "Too many failed sign-ins. Try again in 15 minutes.", in seconds below a minute.
[[nodiscard]] std::string tooManyTriesMessage(std::chrono::seconds wait) {
    const std::int64_t seconds = wait.count();
    const std::string when = seconds < 60 ? CountOf(seconds, "second", "seconds")
                                          : CountOf((seconds + 59) / 60, "minute", "minutes");
    return "Too many failed sign-ins. Try again in " + when + ".";
}

void setCookie(http::ResponseWriter& w, const http::Cookie& cookie) {
    w.header().add("Set-Cookie", http::FormatSetCookie(cookie));
}

// A valid hash of a password nobody knows, made once. Checking against it when
// the email is unknown makes that answer take as long as a wrong password.
[[nodiscard]] const std::string& decoyHash() {
    static const std::string kHash = [] {
        auto made = HashPassword("decoy password for unknown accounts");
        return made ? *made : std::string();
    }();
    return kHash;
}

} // namespace

std::optional<SignupMode> ParseSignupMode(std::string_view text) {
    if (text == "open") {
        return SignupMode::Open;
    }
    if (text == "invite") {
        return SignupMode::Invite;
    }
    if (text == "closed") {
        return SignupMode::Closed;
    }
    return std::nullopt;
}

void AuthHandler::startSession(http::ResponseWriter& w,
                               const http::Request& r,
                               std::string_view page,
                               std::int64_t user_id,
                               bool keep) {
    if (keep) {
        auto token = Sessions.CreateKept(user_id);
        if (!token) {
            if (StoreUnavailable(token.error())) {
                ServeUnavailable(w, token.error());
            } else {
                Tpl.Render(w, page, ErrorData(kInternalMessage));
            }
            return;
        }
        setCookie(w, KeptSessionCookie(std::move(*token), SecureCookie));
        http::redirect(w, r, "/", 303);
        return;
    }
    auto token = Sessions.Create(user_id);
    if (!token) {
        Tpl.Render(w, page, ErrorData(kInternalMessage));
        return;
    }
    setCookie(w, SessionCookie(std::move(*token), SecureCookie));
    http::redirect(w, r, "/", 303);
}

void AuthHandler::ServeSignup(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "POST") {
        return;
    }
    const int refused_status = r.method == "GET" ? 200 : 403;
    if (Signup == SignupMode::Closed) {
        Tpl.Render(w, "signup", signupRefused(kClosedMessage), refused_status);
        return;
    }
    if (r.method == "POST") {
        if (auto form = r.parse_form(); !form) {
            ServeFormFailure(w, form.error(), "form too large");
            return;
        }
    }
    std::string invitation;
    if (Signup == SignupMode::Invite) {
        // The query on the link's GET, the form's hidden field on its POST.
        invitation = r.form_value("invite");
        if (invitation.empty()) {
            Tpl.Render(w, "signup", signupRefused(kInvitationNeededMessage), refused_status);
            return;
        }
        // Asked before any costly hash: a guessed link costs one lookup.
        auto live = Store.LiveToken(
            store::TokenPurpose::Invitation, HashOneTimeToken(invitation), unixNow());
        if (!live) {
            if (StoreUnavailable(live.error())) {
                ServeUnavailable(w);
            } else {
                Tpl.Render(w, "signup", signupRefused(kInvitationInvalidMessage), refused_status);
            }
            return;
        }
    }
    if (r.method == "GET") {
        PageData data;
        if (!invitation.empty()) {
            data["Invite"] = invitation;
        }
        Tpl.Render(w, "signup", data);
        return;
    }
    createAccount(w, r, invitation);
}

void AuthHandler::createAccount(http::ResponseWriter& w,
                                http::Request& r,
                                std::string_view invitation) {
    // Every form shown again keeps the invitation it came with.
    auto again = [&](PageData data, int status = 200) {
        if (!invitation.empty()) {
            data["Invite"] = std::string(invitation);
        }
        Tpl.Render(w, "signup", data, status);
    };
    std::string email = r.form_value("email");
    std::string password = r.form_value("password");
    if (email.empty() || password.empty()) {
        again(signupAgain(kRequiredMessage, std::move(email)));
        return;
    }
    // An address over the cap is not shown again: it could be megabytes.
    if (auto too_long = FieldTooLong("Email", email, FieldKind::Email)) {
        again(signupAgain(*too_long, std::string(), FormField::Email));
        return;
    }
    if (auto too_long = FieldTooLong("Password", password, FieldKind::Text)) {
        again(signupAgain(*too_long, std::move(email), FormField::Password));
        return;
    }
    // Only new accounts: sign-in still takes whatever password an account has.
    if (CharacterCount(password) < kMinPasswordCharacters) {
        again(signupAgain(kShortPasswordMessage, std::move(email), FormField::Password));
        return;
    }
    // Asked before the costly hash: the row is the address and a hash of 60 bytes.
    if (!DataReserve.Ensure(email.size() + kHashBytes)) {
        again(signupAgain(kNoRoomForDataMessage, std::move(email)), 507);
        return;
    }
    auto hash = HashPassword(password);
    if (!hash) {
        again(signupAgain(kInternalMessage, std::move(email)));
        return;
    }
    auto user_id =
        invitation.empty()
            ? Store.CreateUser(email, *hash)
            : Store.CreateInvitedUser(email, *hash, HashOneTimeToken(invitation), unixNow());
    if (!user_id) {
        if (user_id.error().no_space()) {
            again(signupAgain(kNoRoomForDataMessage, std::move(email)), 507);
        } else if (user_id.error().duplicate()) {
            again(signupAgain(kExistsMessage, std::move(email), FormField::Email));
        } else if (user_id.error().not_found()) {
            // Another sign-up used the same invitation a moment ago.
            Tpl.Render(w, "signup", signupRefused(kInvitationInvalidMessage), 403);
        } else if (StoreUnavailable(user_id.error())) {
            ServeUnavailable(w);
        } else {
            again(signupAgain(kInternalMessage, std::move(email)));
        }
        return;
    }
    startSession(w, r, "signup", *user_id, false);
}

void AuthHandler::refuseGuessing(http::ResponseWriter& w,
                                 std::chrono::seconds wait,
                                 std::string email,
                                 bool keep) {
    w.header().set("Retry-After", std::to_string(wait.count()));
    Tpl.Render(w, "signin", signinAgain(tooManyTriesMessage(wait), std::move(email), keep), 429);
}

void AuthHandler::ServeSignin(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        Tpl.Render(w, "signin", PageData{});
        return;
    }
    if (r.method != "POST") {
        return;
    }
    if (auto form = r.parse_form(); !form) {
        ServeFormFailure(w, form.error(), "form too large");
        return;
    }
    std::string email = r.form_value("email");
    std::string password = r.form_value("password");
    const stats::IpAddress client = Limiter ? Limiter->ClientOf(r) : stats::IpAddress{};
    if (Limiter) {
        if (std::optional<std::chrono::seconds> wait = Limiter->Admit(email, client)) {
            refuseGuessing(w, *wait, std::move(email), keepAsked(r));
            return;
        }
    }
    auto user = Store.UserByEmail(email);
    if (!user && !user.error().not_found()) {
        // No password was checked: the try is not held against anyone.
        if (Limiter) {
            Limiter->Unchecked(email, client);
        }
        if (StoreUnavailable(user.error())) {
            ServeUnavailable(w);
        } else {
            Tpl.Render(w, "signin", signinAgain(kInternalMessage, std::move(email), keepAsked(r)));
        }
        return;
    }
    // An unknown address costs the same check as a wrong password, so the
    // timing does not tell them apart.
    const bool right = VerifyPassword(password, user ? user->PasswordHash : decoyHash()) && user;
    if (!right) {
        Tpl.Render(w, "signin", signinAgain(kInvalidMessage, std::move(email), keepAsked(r)));
        return;
    }
    if (Limiter) {
        Limiter->Succeeded(email, client);
    }
    startSession(w, r, "signin", user->ID, keepAsked(r));
}

void AuthHandler::ServeSignout(http::ResponseWriter& w, http::Request& r) {
    if (std::optional<std::string> token = r.cookie(kSessionCookie)) {
        // The cookie stays while its kept session does: cleared, it could
        // never be signed out again, yet a copy of it would still work.
        if (auto ended = Sessions.Delete(*token); !ended) {
            ServeUnavailable(w, ended.error());
            return;
        }
    }
    setCookie(w, ClearSessionCookie());
    http::redirect(w, r, "/signin", 303);
}

void AuthHandler::ServeReset(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "POST") {
        return;
    }
    if (r.method == "POST") {
        if (auto form = r.parse_form(); !form) {
            ServeFormFailure(w, form.error(), "form too large");
            return;
        }
    }
    const int refused_status = r.method == "GET" ? 200 : 403;
    const std::string token = r.form_value("token");
    const std::string token_hash = HashOneTimeToken(token);
    // Asked before any costly hash: a guessed link costs one lookup. No
    // stored hash is that of an empty token.
    auto live = Store.LiveToken(store::TokenPurpose::PasswordReset, token_hash, unixNow());
    if (!live) {
        if (StoreUnavailable(live.error())) {
            ServeUnavailable(w);
        } else {
            Tpl.Render(w, "reset", resetPage({}, {}, kResetInvalidMessage), refused_status);
        }
        return;
    }
    if (r.method == "GET") {
        Tpl.Render(w, "reset", resetPage(token));
        return;
    }
    const std::string password = r.form_value("password");
    if (auto too_long = FieldTooLong("Password", password, FieldKind::Text)) {
        Tpl.Render(w, "reset", resetPage(token, *too_long));
        return;
    }
    if (CharacterCount(password) < kMinPasswordCharacters) {
        Tpl.Render(w, "reset", resetPage(token, kShortPasswordMessage));
        return;
    }
    auto hash = HashPassword(password);
    if (!hash) {
        Tpl.Render(w, "reset", resetPage(token, kInternalMessage));
        return;
    }
    auto user_id = Store.ResetPassword(token_hash, *hash, unixNow());
    if (!user_id) {
        if (user_id.error().not_found()) {
            Tpl.Render(w, "reset", resetPage({}, {}, kResetInvalidMessage), 403);
        } else if (StoreUnavailable(user_id.error())) {
            ServeUnavailable(w);
        } else {
            Tpl.Render(w, "reset", resetPage(token, kInternalMessage));
        }
        return;
    }
    // Whoever held a session of the account, the owner's or not, signs in
    // anew; the kept ones ended with the password.
    Sessions.ForgetUserSessions(*user_id);
    Tpl.Render(w, "reset", resetPage({}, {}, kResetDoneMessage));
}

} // namespace handler

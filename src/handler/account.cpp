// The account page and its four actions. Each action asks for the current
// password; the page shows a refusal beside the form it is about, and a
// finished action comes back to the page with a fixed notice.
#include "handler/account.hpp"

#include "handler/account_files.hpp"
#include "handler/failure.hpp"
#include "handler/field_limits.hpp"
#include "handler/log.hpp"
#include "handler/password.hpp"
#include "http/cookie.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace handler {

namespace {

// Serves the account page and the POSTs that change the e-mail address or password, end other
// sessions or delete the account. A handler first gets the user's row through signedInUser or
// postedBy; when these return nothing they have already answered, so the handler just returns.
// Refusals of typed input render the same page again through refuse and accountData, while three
// of the actions end in a redirect whose "done" value noticeFor turns into text. Deletion renders
// its result directly, because no account is left to redirect to. Stored data changes first and
// Sessions forgets afterwards, so a failed change signs nobody out.
constexpr std::string_view kPage = "account";
constexpr std::string_view kExistsMessage = "A user with that email already exists.";
constexpr std::string_view kEmailRequired = "Enter the new e-mail address and your password.";
constexpr std::string_view kPasswordsRequired = "Enter your current and your new password.";
constexpr std::string_view kDeleteRequired = "Enter your password and the word DELETE.";
constexpr std::string_view kWrongPassword = "That is not your current password.";
constexpr std::string_view kShortPassword = "Password must be at least 8 characters.";
constexpr std::string_view kLongPassword = "Password must be at most 72 bytes.";
constexpr std::string_view kNotConfirmed = "Type the word DELETE to delete the account.";
constexpr std::string_view kInternalMessage = "Internal error.";
constexpr std::string_view kConfirmWord = "DELETE";
// Compared with CharacterCount, while the upper limit is compared with size() in bytes: 40
// two-byte letters are characters enough, but at 80 bytes they exceed the 72 that kLongPassword
// names.
constexpr std::size_t kMinPasswordCharacters = 8;

// The field a refusal is about; the page marks it and names its form.
enum class AccountField {
    None,
    Email,
    EmailPassword,
    CurrentPassword,
    NewPassword,
    DeletePassword,
    Confirm
};

struct AccountView {
    std::string PodcastTitle;
    std::string Email;
    std::string Notice;
    std::string Error;
    // None marks no input; together with a non-empty Error it puts the message in the delete form.
    AccountField ErrorField = AccountField::None;
    std::string NewEmail; // what was typed, shown again
    bool Deleted = false;
};

[[nodiscard]] kainjow::mustache::data text(std::string_view value) {
    return kainjow::mustache::data(std::string(value));
}

[[nodiscard]] bool inEmailForm(AccountField field) {
    return field == AccountField::Email || field == AccountField::EmailPassword;
}

[[nodiscard]] bool inPasswordForm(AccountField field) {
    return field == AccountField::CurrentPassword || field == AccountField::NewPassword;
}

// The form flags need both a message and a matching field, the input flags only the field. A wrong
// password in the e-mail form gives EmailFormError and EmailPasswordError, and leaves the other
// flags false.
[[nodiscard]] PageData accountData(const AccountView& view) {
    PageData data;
    // The conditional yields a temporary string, which is fine here because text() copies it
    // before the statement ends.
    data.set("PodcastTitle", text(view.PodcastTitle.empty() ? "Echomill" : view.PodcastTitle));
    data.set("Email", text(view.Email));
    data.set("Notice", text(view.Notice));
    data.set("Error", text(view.Error));
    data.set("NewEmail", text(view.NewEmail));
    data.set("Deleted", PageData(view.Deleted));
    const AccountField f = view.ErrorField;
    data.set("EmailFormError", PageData(!view.Error.empty() && inEmailForm(f)));
    data.set("PasswordFormError", PageData(!view.Error.empty() && inPasswordForm(f)));
    // None counts as the delete form because ServeDelete reports file and database failures that
    // belong to no input. ServeAccount passes None too, but with an empty Error, so the flag stays
    // false there.
    data.set(
        "DeleteFormError",
        PageData(!view.Error.empty() && (f == AccountField::DeletePassword ||
                                         f == AccountField::Confirm || f == AccountField::None)));
    data.set("EmailError", PageData(f == AccountField::Email));
    data.set("EmailPasswordError", PageData(f == AccountField::EmailPassword));
    data.set("CurrentPasswordError", PageData(f == AccountField::CurrentPassword));
    data.set("NewPasswordError", PageData(f == AccountField::NewPassword));
    data.set("DeletePasswordError", PageData(f == AccountField::DeletePassword));
    data.set("ConfirmError", PageData(f == AccountField::Confirm));
    return data;
}

// The fixed notice a finished action names in "done"; nothing else is shown.
[[nodiscard]] std::string_view noticeFor(std::string_view done) {
    // The value comes from the URL, so it is only compared and never copied into the page. An
    // unknown name falls through to an empty notice.
    if (done == "email") {
        return "Your e-mail address was changed.";
    }
    if (done == "password") {
        return "Your password was changed. Every other session was signed out.";
    }
    if (done == "sessions") {
        return "Every other session was signed out.";
    }
    return {};
}

void answerStoreFailure(http::ResponseWriter& w, const store::Error& error) {
    if (StoreUnavailable(error)) {
        ServeUnavailable(w, error);
        return;
    }
    // The store's own message is left out of the answer; the client sees only the fixed text.
    http::error(w, kInternalMessage, 500);
}

// The signed-in account's row, or nothing once the request is answered.
[[nodiscard]] std::optional<store::User>
signedInUser(store::Store& store, http::ResponseWriter& w, const http::Request& r) {
    auto user = store.GetUser(UserIDFromContext(r));
    if (user) {
        return *std::move(user);
    }
    // The request carries a user id but its row is gone, for example after the account was deleted
    // elsewhere. The 303 makes the browser fetch /signin with GET even when this request was a
    // POST.
    if (user.error().not_found()) {
        http::redirect(w, r, "/signin", 303);
    } else {
        answerStoreFailure(w, user.error());
    }
    return std::nullopt;
}

// The POST's form and the account, or nothing once the request is answered.
[[nodiscard]] std::optional<store::User>
postedBy(store::Store& store, http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        http::error(w, "method not allowed", 405);
        return std::nullopt;
    }
    // The form is parsed before the store is asked, so a form that can't be read costs no query.
    // The handlers call form_value only after this has succeeded.
    if (auto form = r.parse_form(); !form) {
        ServeFormFailure(w, form.error(), "form too large");
        return std::nullopt;
    }
    return signedInUser(store, w, r);
}

// The page again for `user` with a refusal beside `field`.
void refuse(const Templates& tpl,
            http::ResponseWriter& w,
            const store::User& user,
            std::string_view message,
            AccountField field,
            std::string new_email = {},
            int status = 200) {
    // The default status 200 suits refusals of what was typed; callers pass 500, 503 or 507 when
    // the server could not do its part. Only the new address is ever handed back to the page,
    // never a password.
    tpl.Render(w,
               kPage,
               accountData({.PodcastTitle = user.PodcastTitle,
                            .Email = user.Email,
                            .Notice = {},
                            .Error = std::string(message),
                            .ErrorField = field,
                            .NewEmail = std::move(new_email),
                            .Deleted = false}),
               status);
}

} // namespace

void AccountHandler::ServeAccount(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        http::error(w, "method not allowed", 405);
        return;
    }
    std::optional<store::User> user = signedInUser(Store, w, r);
    if (!user) {
        return;
    }
    Tpl.Render(w,
               kPage,
               accountData({.PodcastTitle = user->PodcastTitle,
                            .Email = user->Email,
                            .Notice = std::string(noticeFor(r.form_value("done"))),
                            .Error = {},
                            .ErrorField = AccountField::None,
                            .NewEmail = {},
                            .Deleted = false}));
}

void AccountHandler::ServeChangeEmail(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = postedBy(Store, w, r);
    if (!user) {
        return;
    }
    // Not const, so that a refusal can move it into the page; each such move is directly followed
    // by leaving the function.
    std::string email = r.form_value("email");
    const std::string password = r.form_value("password");
    if (email.empty() || password.empty()) {
        refuse(Tpl, w, *user, kEmailRequired, AccountField::Email, std::move(email));
        return;
    }
    // An address over the cap is not shown again: it could be megabytes.
    if (auto too_long = FieldTooLong("Email", email, FieldKind::Email)) {
        refuse(Tpl, w, *user, *too_long, AccountField::Email);
        return;
    }
    // Checked before the store is asked to change anything, so this form tells only someone who
    // knows the password that an address is already taken.
    if (!VerifyPassword(password, user->PasswordHash)) {
        refuse(Tpl, w, *user, kWrongPassword, AccountField::EmailPassword, std::move(email));
        return;
    }
    if (!DataReserve.Ensure(email.size())) {
        refuse(Tpl, w, *user, kNoRoomForDataMessage, AccountField::Email, std::move(email), 507);
        return;
    }
    // No lookup comes first: a taken address is learned from the change's own error, which leaves
    // no gap between checking and writing. Space can still run out after Ensure succeeded, hence
    // the same 507 answer again.
    if (auto changed = Store.ChangeEmail(user->ID, email); !changed) {
        if (changed.error().duplicate()) {
            refuse(Tpl, w, *user, kExistsMessage, AccountField::Email, std::move(email));
        } else if (changed.error().no_space()) {
            refuse(
                Tpl, w, *user, kNoRoomForDataMessage, AccountField::Email, std::move(email), 507);
        } else {
            answerStoreFailure(w, changed.error());
        }
        return;
    }
    http::redirect(w, r, "/account?done=email", 303);
}

void AccountHandler::ServeChangePassword(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = postedBy(Store, w, r);
    if (!user) {
        return;
    }
    const std::string current = r.form_value("current_password");
    const std::string wanted = r.form_value("new_password");
    if (current.empty() || wanted.empty()) {
        // With both fields empty the current password is the one marked.
        refuse(Tpl,
               w,
               *user,
               kPasswordsRequired,
               current.empty() ? AccountField::CurrentPassword : AccountField::NewPassword);
        return;
    }
    if (!VerifyPassword(current, user->PasswordHash)) {
        refuse(Tpl, w, *user, kWrongPassword, AccountField::CurrentPassword);
        return;
    }
    if (CharacterCount(wanted) < kMinPasswordCharacters) {
        refuse(Tpl, w, *user, kShortPassword, AccountField::NewPassword);
        return;
    }
    // bcrypt reads no further; a longer password would be cut unseen.
    if (wanted.size() > kMaxPasswordBytes) {
        refuse(Tpl, w, *user, kLongPassword, AccountField::NewPassword);
        return;
    }
    auto hash = HashPassword(wanted);
    if (!hash) {
        refuse(Tpl, w, *user, kInternalMessage, AccountField::NewPassword, {}, 500);
        return;
    }
    // Without a session cookie the token is an empty string.
    const std::string current_token = r.cookie(kSessionCookie).value_or(std::string());
    // The new hash and the session to keep go to the store in one call.
    if (auto changed = Store.ChangePasswordHash(user->ID, *hash, KeptSessionHash(current_token));
        !changed) {
        answerStoreFailure(w, changed.error());
        return;
    }
    // Reached only once the store has accepted the new hash. The token names the session that
    // stays; ServeDelete passes none.
    Sessions.ForgetUserSessions(user->ID, current_token);
    http::redirect(w, r, "/account?done=password", 303);
}

void AccountHandler::ServeSignOutOthers(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = postedBy(Store, w, r);
    if (!user) {
        return;
    }
    // A failure is answered here, so the notice that the sessions ended appears only after they
    // did.
    if (auto ended =
            Sessions.DeleteUserSessions(user->ID, r.cookie(kSessionCookie).value_or(std::string()));
        !ended) {
        answerStoreFailure(w, ended.error());
        return;
    }
    http::redirect(w, r, "/account?done=sessions", 303);
}

// Works in stages that can be undone until the rows are gone: files move aside, rows are deleted,
// then the files are removed. If the process stops in between, RecoverAsideFiles puts the files
// back when the account still exists and removes them when it does not.
void AccountHandler::ServeDelete(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = postedBy(Store, w, r);
    if (!user) {
        return;
    }
    const std::string password = r.form_value("password");
    const std::string confirm = r.form_value("confirm");
    if (password.empty() || confirm.empty()) {
        refuse(Tpl,
               w,
               *user,
               kDeleteRequired,
               password.empty() ? AccountField::DeletePassword : AccountField::Confirm);
        return;
    }
    if (!VerifyPassword(password, user->PasswordHash)) {
        refuse(Tpl, w, *user, kWrongPassword, AccountField::DeletePassword);
        return;
    }
    // The match is exact: "delete" or "DELETE " with a trailing space is refused.
    if (confirm != kConfirmWord) {
        refuse(Tpl, w, *user, kNotConfirmed, AccountField::Confirm);
        return;
    }
    // Held until the function returns. The aside directory is named after the user id, so a second
    // deletion of the same account would find the first one's files there and put them back.
    const std::lock_guard lock(deleting_);
    // Read before DeleteAccount, since afterwards the store no longer has the account's rows to
    // list them from.
    auto paths = Store.AccountMediaPaths(user->ID);
    if (!paths) {
        answerStoreFailure(w, paths.error());
        return;
    }
    // On failure MoveAside has already tried to return what it had moved, and its error is the
    // path that stopped it.
    auto aside = AsideFiles::MoveAside(UploadDir, user->ID, *paths);
    if (!aside) {
        refuse(Tpl,
               w,
               *user,
               "The account was not deleted: the stored file \"" + aside.error() +
                   "\" could not be moved aside. Nothing was removed.",
               AccountField::None,
               {},
               500);
        return;
    }
    if (auto deleted = Store.DeleteAccount(user->ID); !deleted) {
        // The rows still name these files, so they return to their places before the answer goes
        // out.
        aside->PutBack();
        // The database's message goes to the log; the page gets a fixed sentence.
        LogLine("account deletion failed: " + deleted.error().message);
        refuse(Tpl,
               w,
               *user,
               "The account was not deleted: the database could not be changed. Nothing was "
               "removed.",
               AccountField::None,
               {},
               StoreUnavailable(deleted.error()) ? 503 : 500);
        return;
    }
    // The rows are gone: files that can't be removed now go at the next start.
    (void)aside->Remove();
    Sessions.ForgetUserSessions(user->ID);
    // Added before Render, as headers have to precede the body.
    w.header().add("Set-Cookie", http::FormatSetCookie(ClearSessionCookie()));
    // The title and address stay empty, so the page falls back to the default title and shows
    // nothing of the deleted account.
    AccountView gone;
    gone.Deleted = true;
    Tpl.Render(w, kPage, accountData(gone));
}

} // namespace handler

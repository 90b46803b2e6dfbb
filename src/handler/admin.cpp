/*
 * Carries out the operator's command words on an open store and turns each outcome into printed
 * text and an exit status. RunCommand matches the words and their count, then hands over to one
 * helper per command. Inviting and resetting a password both end in the same step, which draws a
 * one-time token, stores its hash with an expiry, and only then prints the link. Listing the
 * accounts reads summaries and lays them out as a table. Nothing is kept between calls: the store,
 * the link prefix and both streams are passed down from the caller.
 */
#include "handler/admin.hpp"

#include "handler/tokens.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace handler {

namespace {

// Must agree with the branches in RunCommand: a word added only here would pass IsCommand and
// still end in the usage text with status 2.
constexpr std::array<std::string_view, 3> kCommands = {"invite", "reset-password", "users"};

[[nodiscard]] std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[nodiscard]] std::int64_t secondsOf(std::chrono::hours life) {
    return std::chrono::duration_cast<std::chrono::seconds>(life).count();
}

// Stores a new token for `purpose` and prints the link that carries it.
int printLink(store::Store& store,
              store::TokenPurpose purpose,
              std::int64_t user_id,
              std::chrono::hours life,
              std::string_view link,
              std::ostream& out,
              std::ostream& err) {
    Result<OneTimeToken> token = MakeOneTimeToken();
    if (!token) {
        err << "could not draw a token: " << token.error().message << '\n';
        return 1;
    }
    // The expiry is an absolute time in Unix seconds: an invitation's 168 hours add 604800 to the
    // current time, a reset's 24 hours add 86400.
    const std::int64_t expires_at = unixNow() + secondsOf(life);
    // The store is given the hash, while the token itself goes into the printed link. Storing
    // comes first, so a refused write prints no link.
    if (auto kept = store.AddOneTimeToken(purpose, token->Hash, user_id, expires_at); !kept) {
        err << "could not store the link: " << kept.error().message << '\n';
        return 1;
    }
    const bool invitation = purpose == store::TokenPurpose::Invitation;
    out << link << (invitation ? "/signup?invite=" : "/reset?token=") << token->Token << '\n';
    return 0;
}

// An invitation belongs to no account yet, so 0 is passed as the user id.
int invite(store::Store& store, std::string_view link, std::ostream& out, std::ostream& err) {
    return printLink(store, store::TokenPurpose::Invitation, 0, kInvitationLife, link, out, err);
}

int resetPassword(store::Store& store,
                  std::string_view email,
                  std::string_view link,
                  std::ostream& out,
                  std::ostream& err) {
    store::Result<store::User> user = store.UserByEmail(email);
    if (!user) {
        // An unknown email and a failed read get different messages, but both end with status 1.
        err << (user.error().not_found() ? fmt::format("no account has the email {}", email)
                                         : "could not read the account: " + user.error().message)
            << '\n';
        return 1;
    }
    return printLink(
        store, store::TokenPurpose::PasswordReset, user->ID, kPasswordResetLife, link, out, err);
}

// One account a line, each column as wide as its widest value.
int listUsers(store::Store& store, std::ostream& out, std::ostream& err) {
    store::Result<std::vector<store::UserSummary>> users = store.UserSummaries();
    if (!users) {
        err << "could not read the accounts: " << users.error().message << '\n';
        return 1;
    }
    // The headings are the first row, so they are measured like the data: EPISODES keeps its
    // column at least 8 wide, even with no accounts.
    std::vector<std::array<std::string, 5>> rows = {
        {"EMAIL", "SLUG", "EPISODES", "BYTES", "CREATED"}};
    for (const store::UserSummary& user : *users) {
        rows.push_back({user.Email,
                        user.PodcastSlug.empty() ? "-" : user.PodcastSlug,
                        std::to_string(user.Episodes),
                        std::to_string(user.StoredBytes),
                        user.CreatedAt});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    // Each nested brace takes the argument after its value, so value and width must stay in pairs.
    for (const auto& row : rows) {
        // Text to the left, numbers to the right; the last column unpadded.
        out << fmt::format("{:<{}}  {:<{}}  {:>{}}  {:>{}}  {}\n",
                           row[0],
                           widths[0],
                           row[1],
                           widths[1],
                           row[2],
                           widths[2],
                           row[3],
                           widths[3],
                           row[4]);
    }
    return 0;
}

} // namespace

// Matches the whole word, case included, and ignores arguments: "users" followed by another word
// passes here but is refused by RunCommand.
bool IsCommand(std::string_view word) {
    return std::ranges::find(kCommands, word) != kCommands.end();
}

std::string CommandUsage(std::string_view program) {
    return fmt::format(
        "usage: {0}                       serve (configured by ECHOMILL_* variables)\n"
        "       {0} invite                print a sign-up link, valid 7 days\n"
        "       {0} reset-password EMAIL  print a link to set a new password, valid "
        "24 hours\n"
        "       {0} users                 list the accounts\n"
        "       {0} media migrate [--back] copy the stored media into the bucket (or back)\n",
        program);
}

int RunCommand(std::span<const std::string_view> args,
               store::Store& store,
               std::string_view link,
               std::ostream& out,
               std::ostream& err) {
    // The count is tested before args[0] is read, so an empty command line falls through to the
    // usage text, as does "reset-password" without an email.
    if (args.size() == 1 && args[0] == "invite") {
        return invite(store, link, out, err);
    }
    if (args.size() == 2 && args[0] == "reset-password") {
        return resetPassword(store, args[1], link, out, err);
    }
    if (args.size() == 1 && args[0] == "users") {
        return listUsers(store, out, err);
    }
    err << CommandUsage("echomill");
    return 2;
}

} // namespace handler

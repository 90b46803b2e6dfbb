// The account page as a podcaster uses it: a new address, a new password,
// signing out the other sessions, and deleting the account with its episodes,
// files and statistics, whole or not at all.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Ten characters, so it passes the minimum of eight that the password test below checks.
constexpr std::string_view kPassword = "analytical";

// The text of the page's error flash block, or nothing when it has none.
std::optional<std::string> flash(const std::string& page) {
    // The captured text runs up to the next tag and is returned as raw HTML, so entities stay
    // escaped: a quote in a message is compared as &#34;.
    static const std::regex block(
        R"re(<div id="[a-z-]+-error" class="flash flash-error" role="alert">([^<]*)<)re");
    std::smatch match;
    if (!std::regex_search(page, match, block)) {
        return std::nullopt;
    }
    return match[1].str();
}

// The targets of the navigation's links, in order.
std::vector<std::string> navigation(const std::string& page) {
    const std::size_t start = page.find("<nav");
    const std::size_t end = page.find("</nav>");
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    // Cutting the nav element out first keeps links elsewhere on the page out of the result. The
    // iterators below point into this string, so it has to be a named variable that outlives the
    // loop.
    const std::string nav = page.substr(start, end - start);
    static const std::regex link(R"re(<a href="([^"]*)" class="nb-navbar-link)re");
    std::vector<std::string> targets;
    for (auto it = std::sregex_iterator(nav.begin(), nav.end(), link); it != std::sregex_iterator();
         ++it) {
        targets.push_back((*it)[1].str());
    }
    return targets;
}

// Gives each test its own server and a browser, ada_, signed in to a fresh account. Tests about
// deletion call giveAdaAShow to fill both databases and the upload tree, then use expectAdaWhole
// to prove that a refused or interrupted deletion changed nothing.
class AccountTest : public ::testing::Test {
protected:
    // Whether a fresh browser gets a session with these (the browser's own
    // sign-in fails the test on a refusal).
    [[nodiscard]] bool signsIn(std::string_view email, std::string_view password) {
        // A separate browser does the attempt, so the sessions held by ada_ and the test's other
        // browsers are left as they were.
        Browser fresh(server_);
        const Response answer = fresh.post_form(
            "/signin", {{"email", std::string(email)}, {"password", std::string(password)}});
        // The redirect to "/" is what marks success; a refused sign-in shows the form again with
        // status 200.
        return answer.status == 303 && answer.header("Location") == "/";
    }

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // Ada's account. It also guarantees the row whose id is dereferenced next.
        ASSERT_TRUE(ada_.sign_up("ada@example.com", kPassword));
        ada_id_ = std::stoll(*TestDb(server_.db_path())
                                  .scalar("SELECT id FROM users WHERE email = 'ada@example.com'"));
    }

    [[nodiscard]] Response post(Browser& browser,
                                std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
        return browser.post_form(target, fields);
    }

    [[nodiscard]] std::int64_t count(const fs::path& db, const std::string& sql) {
        // A query that yields no value becomes -1, which no row count can equal, so the caller's
        // comparison fails with a readable number instead of an exception.
        return std::stoll(TestDb(db).scalar(sql).value_or("-1"));
    }

    // Ada's show: a slug, a cover, two episodes with audio (one with an
    // image), and a day of statistics; every file stored under the tree.
    void giveAdaAShow() {
        // Needs the id that SetUp read. Call it once per test, because the new episode ids are
        // appended to episodes_.
        TestDb db(server_.db_path());
        db.exec("UPDATE users SET podcast_slug = 'ada-show', podcast_image = "
                "'images/podcast" +
                std::to_string(ada_id_) + ".png' WHERE id = " + std::to_string(ada_id_));
        for (const char* audio : {"audio/1_one.mp3", "audio/2_two.mp3"}) {
            EpisodeRow row;
            row.user_id = ada_id_;
            row.audio_path = audio;
            // Only the first episode gets an image, so the tests cover an episode with one and an
            // episode without.
            row.image_path = std::string(audio) == "audio/1_one.mp3" ? "images/1_one.jpg" : "";
            episodes_.push_back(db.insert_episode(row));
        }
        // Paths are relative to the upload directory and match those stored in the rows above: two
        // audio files, one episode image and the cover, which carries the user's id in its name.
        ada_files_ = {"audio/1_one.mp3",
                      "audio/2_two.mp3",
                      "images/1_one.jpg",
                      "images/podcast" + std::to_string(ada_id_) + ".png"};
        for (const std::string& file : ada_files_) {
            // Each file's content names its own path, for example "bytes of audio/1_one.mp3", so a
            // file put back in the wrong place is noticed.
            WriteFile(server_.upload_dir() / file, "bytes of " + file);
        }
        // Statistics live in a database of their own. One row goes into each of the three tables,
        // which is the count expectAdaWhole looks for.
        TestDb stats(server_.stats_db_path());
        const std::string id = std::to_string(ada_id_);
        stats.exec("INSERT INTO episode_downloads (episode_id, day, user_id, downloads) VALUES (" +
                   std::to_string(episodes_[0]) + ", '2026-12-20', " + id + ", 3)");
        stats.exec("INSERT INTO podcast_listeners (user_id, day, listeners) VALUES (" + id +
                   ", '2026-12-20', 2)");
        stats.exec("INSERT INTO podcast_apps (user_id, day, app, downloads) VALUES (" + id +
                   ", '2026-12-20', 'Overcast', 3)");
    }

    // Everything of Ada's is still there: rows, statistics, files, session.
    void expectAdaWhole() {
        // Relies on giveAdaAShow having run, on the feed still being at its first address, and on
        // ada_ holding a live session.
        const std::string id = std::to_string(ada_id_);
        EXPECT_EQ(count(server_.db_path(), "SELECT count(*) FROM users WHERE id = " + id), 1);
        EXPECT_EQ(count(server_.db_path(), "SELECT count(*) FROM episodes WHERE user_id = " + id),
                  2);
        for (const char* table : {"episode_downloads", "podcast_listeners", "podcast_apps"}) {
            EXPECT_EQ(
                count(server_.stats_db_path(),
                      std::string("SELECT count(*) FROM ") + table + " WHERE user_id = " + id),
                1)
                << table;
        }
        // The files are fetched through the server, which checks that they are served as well as
        // present. A test that takes a file away itself must first drop it from ada_files_.
        for (const std::string& file : ada_files_) {
            EXPECT_EQ(server_.get("/uploads/" + file).body, "bytes of " + file) << file;
        }
        // Files are set aside in a folder named after the account's id while a deletion runs.
        // After a refusal or a repair that folder must be gone, not just emptied.
        EXPECT_FALSE(fs::exists(server_.upload_dir() / ".deleted-accounts" / id));
        EXPECT_EQ(server_.get("/rss/ada-show").status, 200);
        EXPECT_EQ(ada_.get("/account").status, 200);
    }

    // Sends the correct password and confirmation, so the outcome depends on the state the test
    // has prepared and not on the form.
    [[nodiscard]] Response deleteAda() {
        return post(
            ada_, "/account/delete", {{"password", std::string(kPassword)}, {"confirm", "DELETE"}});
    }

    // Declared before ada_, which is constructed from it; members are initialized in declaration
    // order and destroyed in reverse.
    EchomillServer server_;
    Browser ada_{server_};
    std::int64_t ada_id_ = 0;
    // Ids in insertion order: the first belongs to audio/1_one.mp3, the second to audio/2_two.mp3.
    std::vector<std::int64_t> episodes_;
    std::vector<std::string> ada_files_;
};

TEST_F(AccountTest, EverySignedInPageHasTheSameNavigation) {
    // The comparison is of whole lists, so a missing, extra or reordered link fails on whichever
    // page has it.
    const std::vector<std::string> expected = {"/", "/stats", "/account", "/signout"};
    for (const char* page : {"/", "/episodes/new", "/stats", "/account"}) {
        SCOPED_TRACE(page);
        const Response answer = ada_.get(page);
        ASSERT_EQ(answer.status, 200) << answer;
        EXPECT_EQ(navigation(answer.body), expected);
    }
    const std::string page = ada_.get("/account").body;
    // The whole opening tag is matched, so the link of the current page must carry both the active
    // class and aria-current.
    EXPECT_NE(page.find("<a href=\"/account\" class=\"nb-navbar-link active\" "
                        "aria-current=\"page\">Account</a>"),
              std::string::npos);
    EXPECT_NE(page.find("ada@example.com"), std::string::npos);
}

TEST_F(AccountTest, TheAccountPageNeedsASession) {
    Browser stranger(server_);
    for (const char* target : {"/account", "/account/email", "/account/delete"}) {
        SCOPED_TRACE(target);
        // The form is empty, yet the answer is a redirect and not a message about missing fields:
        // the session is checked before the input.
        const Response away = stranger.post_form(target, {});
        EXPECT_EQ(away.status, 303) << away;
        EXPECT_EQ(away.header("Location"), "/signin");
    }
}

TEST_F(AccountTest, ChangingTheEmailAsksForThePasswordAndAFreeAddress) {
    Browser grace(server_);
    // Grace's account exists so that her address is taken when the refusals below try it.
    ASSERT_TRUE(grace.sign_up("grace@example.com", "compilers"));

    struct Refusal {
        std::string email;
        std::string password;
        std::string message;
    };

    // Each row breaks one condition. In the last, 243 letters plus the 12 bytes of "@example.com"
    // make 255, one over the limit of 254.
    const std::vector<Refusal> refusals = {
        {"", std::string(kPassword), "Enter the new e-mail address and your password."},
        {"ada@new.example", "", "Enter the new e-mail address and your password."},
        {"ada@new.example", "wrong password", "That is not your current password."},
        {"grace@example.com", std::string(kPassword), "A user with that email already exists."},
        {std::string(243, 'a') + "@example.com",
         std::string(kPassword),
         "Email must be at most 254 bytes."},
    };
    for (const Refusal& refusal : refusals) {
        // Shortens the address so that the 255-byte one doesn't flood the failure message.
        SCOPED_TRACE(refusal.message + " " + refusal.email.substr(0, 20));
        const Response answer = post(
            ada_, "/account/email", {{"email", refusal.email}, {"password", refusal.password}});
        EXPECT_EQ(answer.status, 200) << answer;
        // The result is optional, so a page without an error block compares unequal to the message
        // instead of passing.
        EXPECT_EQ(flash(answer.body), refusal.message) << answer;
    }
    // Checked after all the refusals and before the successful change, so a refusal that wrote the
    // new address anyway would show here.
    EXPECT_EQ(
        count(server_.db_path(), "SELECT count(*) FROM users WHERE email = 'ada@example.com'"), 1);

    const Response changed =
        post(ada_,
             "/account/email",
             {{"email", "ada@new.example"}, {"password", std::string(kPassword)}});
    EXPECT_EQ(changed.status, 303) << changed;
    EXPECT_EQ(changed.header("Location"), "/account?done=email");
    const Response page = ada_.get("/account?done=email");
    EXPECT_NE(page.body.find("Your e-mail address was changed."), std::string::npos);
    EXPECT_NE(page.body.find("ada@new.example"), std::string::npos);

    // Both directions matter: the old address must stop working and the new one must work with the
    // unchanged password.
    EXPECT_FALSE(signsIn("ada@example.com", kPassword));
    EXPECT_TRUE(signsIn("ada@new.example", kPassword));
}

TEST_F(AccountTest, ANewPasswordSignsOutEveryOtherSessionButThisOne) {
    // The phone is a second session of the same account, which the change should end. Grace's
    // session belongs to someone else and should survive.
    Browser phone(server_);
    ASSERT_TRUE(phone.sign_in("ada@example.com", kPassword));
    Browser grace(server_);
    ASSERT_TRUE(grace.sign_up("grace@example.com", "compilers"));

    struct Refusal {
        std::string current;
        std::string wanted;
        std::string message;
    };

    // The last two rows sit outside the length limits: "short" has 5 characters where 8 are
    // needed, and 73 bytes is one more than the 72 allowed.
    const std::vector<Refusal> refusals = {
        {"", "difference engine", "Enter your current and your new password."},
        {std::string(kPassword), "", "Enter your current and your new password."},
        {"wrong password", "difference engine", "That is not your current password."},
        {std::string(kPassword), "short", "Password must be at least 8 characters."},
        {std::string(kPassword), std::string(73, 'x'), "Password must be at most 72 bytes."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.message);
        const Response answer =
            post(ada_,
                 "/account/password",
                 {{"current_password", refusal.current}, {"new_password", refusal.wanted}});
        EXPECT_EQ(answer.status, 200) << answer;
        EXPECT_EQ(flash(answer.body), refusal.message) << answer;
    }
    // This has to come before the successful change; afterwards the phone is signed out anyway and
    // a refusal that ended its session would go unseen.
    EXPECT_EQ(phone.get("/account").status, 200) << "a refusal signs nobody out";

    const Response changed =
        post(ada_,
             "/account/password",
             {{"current_password", std::string(kPassword)}, {"new_password", "difference engine"}});
    EXPECT_EQ(changed.status, 303) << changed;
    EXPECT_EQ(changed.header("Location"), "/account?done=password");
    // The session that made the change goes on without a new sign-in, while the phone's next
    // request is redirected.
    EXPECT_EQ(ada_.get("/account").status, 200);
    const Response signed_out = phone.get("/account");
    EXPECT_EQ(signed_out.status, 303);
    EXPECT_EQ(signed_out.header("Location"), "/signin");
    EXPECT_EQ(grace.get("/account").status, 200) << "another account keeps its session";

    EXPECT_FALSE(signsIn("ada@example.com", kPassword));
    EXPECT_TRUE(signsIn("ada@example.com", "difference engine"));
}

TEST_F(AccountTest, SignOutEverywhereElseKeepsThisSession) {
    Browser phone(server_);
    Browser laptop(server_);
    ASSERT_TRUE(phone.sign_in("ada@example.com", kPassword));
    ASSERT_TRUE(laptop.sign_in("ada@example.com", kPassword));
    Browser grace(server_);
    ASSERT_TRUE(grace.sign_up("grace@example.com", "compilers"));

    // No password is sent: the live session is enough for this action.
    const Response done = post(ada_, "/account/sessions", {});
    EXPECT_EQ(done.status, 303) << done;
    EXPECT_EQ(done.header("Location"), "/account?done=sessions");
    EXPECT_NE(ada_.get("/account?done=sessions").body.find("Every other session was signed out."),
              std::string::npos);
    for (Browser* other : {&phone, &laptop}) {
        // The Location of a page served normally is "", so a session that is still alive fails
        // this comparison.
        EXPECT_EQ(other->get("/").header("Location"), "/signin");
    }
    EXPECT_EQ(grace.get("/").status, 200);
    EXPECT_TRUE(phone.sign_in("ada@example.com", kPassword)) << "the password still works";
    // The same address asked for with GET is refused with 405, so following a link has no effect.
    EXPECT_EQ(ada_.get("/account/sessions").status, 405) << "a link can't sign anyone out";
}

TEST_F(AccountTest, DeletingTheAccountRemovesEverythingAndRetiresTheFeed) {
    giveAdaAShow();
    Browser phone(server_);
    ASSERT_TRUE(phone.sign_in("ada@example.com", kPassword));
    Browser grace(server_);
    ASSERT_TRUE(grace.sign_up("grace@example.com", "compilers"));
    const std::int64_t grace_id =
        std::stoll(*TestDb(server_.db_path())
                        .scalar("SELECT id FROM users WHERE email = 'grace@example.com'"));
    // Another account's row naming the same file keeps it.
    EpisodeRow shared;
    shared.user_id = grace_id;
    shared.audio_path = "audio/2_two.mp3";
    (void)TestDb(server_.db_path()).insert_episode(shared);

    // The rows cover an empty confirmation, a wrong password and a lower-case "delete"; the last
    // shows that the word is compared exactly.
    for (const auto& [password, confirm, message] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {std::string(kPassword), "", "Enter your password and the word DELETE."},
             {"wrong password", "DELETE", "That is not your current password."},
             {std::string(kPassword), "delete", "Type the word DELETE to delete the account."},
         }) {
        SCOPED_TRACE(message);
        const Response answer =
            post(ada_, "/account/delete", {{"password", password}, {"confirm", confirm}});
        EXPECT_EQ(answer.status, 200) << answer;
        EXPECT_EQ(flash(answer.body), message) << answer;
    }
    // Must run before the show gets its new address below, since it expects /rss/ada-show to
    // answer 200 and after the move that address answers 301.
    expectAdaWhole();

    // An address the show was published under before goes with it too.
    const Response moved = ada_.post_multipart(
        "/settings", Multipart().field("podcast_title", "Ada").field("podcast_slug", "ada-new"));
    ASSERT_EQ(moved.status, 303) << moved;
    ASSERT_EQ(server_.get("/rss/ada-show").status, 301);

    const Response deleted = deleteAda();
    EXPECT_EQ(deleted.status, 200) << deleted;
    EXPECT_NE(deleted.body.find("<h1>Account Deleted</h1>"), std::string::npos) << deleted;
    // The answer to the deletion also ends the browser's cookie: Max-Age=0 tells it to drop the
    // session at once.
    ASSERT_EQ(deleted.set_cookies().size(), 1U) << deleted;
    EXPECT_NE(deleted.set_cookies().front().find("Max-Age=0"), std::string::npos);

    const std::string id = std::to_string(ada_id_);
    EXPECT_EQ(count(server_.db_path(), "SELECT count(*) FROM users WHERE id = " + id), 0);
    EXPECT_EQ(count(server_.db_path(), "SELECT count(*) FROM episodes WHERE user_id = " + id), 0);
    for (const char* table : {"episode_downloads", "podcast_listeners", "podcast_apps"}) {
        // No user filter is needed: the rows were all Ada's, so the whole table has to be empty.
        EXPECT_EQ(count(server_.stats_db_path(), std::string("SELECT count(*) FROM ") + table), 0)
            << table;
    }
    // A set makes the comparison independent of the order in which the directory is walked.
    // Directories are skipped, so empty ones left behind don't count as remains.
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(server_.upload_dir())) {
        if (entry.is_regular_file()) {
            left.insert(fs::relative(entry.path(), server_.upload_dir()).string());
        }
    }
    EXPECT_EQ(left, std::set<std::string>{"audio/2_two.mp3"});
    EXPECT_FALSE(fs::exists(server_.upload_dir() / ".deleted-accounts" / id));

    // The deletion ends the account's sessions on other devices too, not just the one that asked
    // for it.
    for (Browser* browser : {&ada_, &phone}) {
        EXPECT_EQ(browser->get("/").header("Location"), "/signin");
    }
    EXPECT_FALSE(signsIn("ada@example.com", kPassword));
    EXPECT_EQ(grace.get("/").status, 200);

    // Apps are told the show is gone, under its current address and an
    // old one; an address never used is still unknown.
    for (const std::string slug : {"ada-show", "ada-new"}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(server_.get("/rss/" + slug).status, 410);
        EXPECT_EQ(server_.head("/rss/" + slug).status, 410);
        EXPECT_EQ(server_.get("/rss?slug=" + slug).status, 410);
        // Nobody takes the address over the old subscribers.
        const Response taken = grace.post_multipart(
            "/settings", Multipart().field("podcast_title", "Grace").field("podcast_slug", slug));
        // The refusal comes as a redirect whose query holds the message, with each space written
        // as "+".
        EXPECT_EQ(taken.header("Location"), "/?error=slug+already+taken") << taken;
    }
    EXPECT_EQ(server_.get("/rss/never-used").status, 404);

    // The address is free again for a new account.
    Browser again(server_);
    EXPECT_TRUE(again.sign_up("ada@example.com", kPassword));
}

// A stored file that can't be moved aside stops the deletion before any row
// goes, with the files already moved put back.
TEST_F(AccountTest, AFileThatCanNotBeMovedLeavesTheAccountWhole) {
    giveAdaAShow();
    // Sorted by path, "audio/2_two.mp3" comes after "audio/1_one.mp3" was moved.
    fs::remove(server_.upload_dir() / "audio/2_two.mp3");
    // A directory now stands under the name of the stored file, and the file written inside keeps
    // it from being empty. Both must still be there after the refused deletion.
    fs::create_directory(server_.upload_dir() / "audio/2_two.mp3");
    WriteFile(server_.upload_dir() / "audio/2_two.mp3/inside", "not ours");

    const Response refused = deleteAda();
    EXPECT_EQ(refused.status, 500) << refused;
    // The quotes around the path appear as &#34; because flash returns the page's text without
    // decoding it.
    EXPECT_EQ(flash(refused.body),
              "The account was not deleted: the stored file &#34;audio/2_two.mp3&#34; could not "
              "be moved aside. Nothing was removed.");
    EXPECT_TRUE(fs::is_directory(server_.upload_dir() / "audio/2_two.mp3"));
    EXPECT_EQ(ReadFile(server_.upload_dir() / "audio/2_two.mp3/inside"), "not ours");
    // The test itself replaced this file, so it can't be expected back. The episode's row is still
    // there, and expectAdaWhole goes on counting two.
    std::erase(ada_files_, "audio/2_two.mp3");
    expectAdaWhole();
}

// The rows refused to go (here a trigger another tool left): every file is
// put back.
TEST_F(AccountTest, RowsThatCanNotBeDeletedLeaveTheAccountWhole) {
    giveAdaAShow();
    // The trigger aborts any delete from users, so the failure comes from the database while the
    // stored files themselves can be moved.
    TestDb(server_.db_path())
        .exec("CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN "
              "SELECT RAISE(ABORT, 'users are kept'); END");

    const Response refused = deleteAda();
    EXPECT_EQ(refused.status, 500) << refused;
    EXPECT_EQ(flash(refused.body),
              "The account was not deleted: the database could not be changed. Nothing was "
              "removed.");
    expectAdaWhole();

    // With the trigger gone the same request succeeds, which shows that the failed attempt left
    // nothing behind that blocks a second one.
    TestDb(server_.db_path()).exec("DROP TRIGGER keep_users");
    EXPECT_EQ(deleteAda().status, 200);
    EXPECT_EQ(server_.get("/rss/ada-show").status, 410);
}

// A stop between moving the files and the rows' commit: the next start puts
// them back for an account still there, and removes them for one that is gone.
TEST_F(AccountTest, AStopMidwayIsRepairedAtTheNextStart) {
    giveAdaAShow();
    const fs::path aside = server_.upload_dir() / ".deleted-accounts";
    // Builds the state of an interrupted deletion by hand: files keep their relative path under a
    // folder named after the id. The parent folder must exist before the rename, which doesn't
    // create it.
    fs::create_directories(aside / std::to_string(ada_id_) / "audio");
    fs::rename(server_.upload_dir() / "audio/1_one.mp3",
               aside / std::to_string(ada_id_) / "audio/1_one.mp3");
    // No account here has the id 999, so this folder stands for a deletion whose rows were already
    // gone when the process stopped.
    WriteFile(aside / "999" / "audio/9_gone.mp3", "a deleted account's");

    ASSERT_TRUE(server_.restart());
    // Sessions don't survive a restart, so Ada has to sign in again before expectAdaWhole asks for
    // her account page.
    ASSERT_TRUE(ada_.sign_in("ada@example.com", kPassword));
    EXPECT_EQ(ReadFile(server_.upload_dir() / "audio/1_one.mp3"), "bytes of audio/1_one.mp3");
    EXPECT_FALSE(fs::exists(aside / "999"));
    expectAdaWhole();
}

} // namespace
} // namespace itest

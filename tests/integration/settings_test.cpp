// A podcaster names the podcast, picks its address and uploads its cover,
// with the real server: what the dashboard, the feed and the disk then hold.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Saves the podcast settings through a real server and compares the answer with what is stored.
// Each test starts with a new server and one signed-up account; a form goes out as multipart, and
// its outcome is read from the redirect's address. The effects are then checked behind the
// server's back, in its database and its upload directory, and from the front, on the dashboard,
// in the feed and under the public upload address. Refused saves are checked the same way, to show
// that they changed nothing.
constexpr std::string_view kLink = "http://podcasts.example";

// The defaults make a form that is accepted as it stands, so a test names only the fields it is
// about. The with... methods return the form itself and can be chained on a temporary.
struct SettingsForm {
    std::string title = "Night Shift";
    std::string slug = "night-shift";
    std::string author = "Ada";
    std::string cover_name; // no file when empty
    std::string cover;

    SettingsForm& withTitle(std::string value) {
        title = std::move(value);
        return *this;
    }

    SettingsForm& withSlug(std::string value) {
        slug = std::move(value);
        return *this;
    }

    SettingsForm& withAuthor(std::string value) {
        author = std::move(value);
        return *this;
    }

    SettingsForm& withCoverName(std::string value) {
        cover_name = std::move(value);
        return *this;
    }

    SettingsForm& withCover(std::string value) {
        cover = std::move(value);
        return *this;
    }
};

// Filled by position from the SELECT in podcast(), so the fields must keep the order of its
// columns.
struct StoredPodcast {
    std::string title;
    std::string slug;
    std::string image;
    std::string author;
};

class SettingsStories : public ::testing::Test {
protected:
    // The link is set so that the absolute addresses in the feed can be predicted.
    SettingsStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    // A fatal failure here makes GoogleTest skip the test's body, so no story runs without its
    // account.
    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse")); }

    // The file part is added even with an empty name, which stands for a form sent with no file
    // chosen. The browser is a parameter so that a second account can save too.
    static Response save(Browser& browser, const SettingsForm& form) {
        Multipart body;
        body.field("podcast_title", form.title)
            .field("podcast_slug", form.slug)
            .field("podcast_author", form.author)
            .file("podcast_image", form.cover_name, form.cover, "image/jpeg");
        return browser.post_multipart("/settings", body);
    }

    // The redirect target of a save, which every outcome answers with.
    static std::string outcome(Browser& browser, const SettingsForm& form) {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        const Response response = save(browser, form);
        EXPECT_EQ(response.status, 303) << response;
        return response.header("Location");
    }

    StoredPodcast podcast(std::string_view email) {
        // Opened anew for each look, so a test can compare the row before and after a save.
        TestDb db(server_.db_path());
        auto rows = db.rows("SELECT podcast_title, podcast_slug, podcast_image, podcast_author "
                            "FROM users WHERE email = '" +
                            std::string(email) + "'");
        EXPECT_EQ(rows.size(), 1U);
        // The row count is only an EXPECT, so the empty case must be handled here before the row
        // is indexed.
        return rows.empty() ? StoredPodcast{}
                            : StoredPodcast{rows[0][0], rows[0][1], rows[0][2], rows[0][3]};
    }

    // The id is part of a cover's file name. An unknown address gives "".
    std::string userID(std::string_view email) {
        TestDb db(server_.db_path());
        return db.scalar("SELECT id FROM users WHERE email = '" + std::string(email) + "'")
            .value_or("");
    }

    // Every file under the upload root, as paths relative to it.
    std::set<std::string> uploadTree() {
        std::set<std::string> out;
        // With the error code, an upload directory that does not exist yet gives an empty set
        // instead of an exception. Directories are not listed, only the files in them.
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(server_.upload_dir(), ec)) {
            if (entry.is_regular_file()) {
                out.insert(fs::relative(entry.path(), server_.upload_dir()).string());
            }
        }
        return out;
    }

    // Declared before the browser, which is built from it, so the server is started first and
    // outlives the browser.
    EchomillServer server_;
    Browser podcaster_;
};

// A refused save redirects to "/?error=..." instead, so comparing the address tells the two apart.
constexpr std::string_view kSaved = "/?success=podcast+settings+saved";

TEST_F(SettingsStories, ANewAccountSavingTheFormUnchangedGetsTheDefaultTitle) {
    const Response dashboard = podcaster_.get("/");
    ASSERT_EQ(dashboard.status, 200) << dashboard;
    // The default title is only displayed at this point. The row of an account without a
    // successful save holds an empty title, as the refused saves further down show.
    EXPECT_NE(dashboard.body.find("value=\"Echomill\""), std::string::npos);
    EXPECT_NE(dashboard.body.find("name=\"podcast_slug\" class=\"nb-input blue\" value=\"\""),
              std::string::npos);
    // No slug, no feed yet: the card says how to get one instead of a dead address.
    EXPECT_EQ(dashboard.body.find(std::string(kLink) + "/rss/"), std::string::npos);
    EXPECT_NE(dashboard.body.find("<a href=\"#podcast_slug\">choose a URL slug</a>"),
              std::string::npos);

    // What the browser sends back: the title it was shown, empty fields, no file.
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withTitle("Echomill").withSlug("").withAuthor("")),
              kSaved);
    // The save has turned the displayed title into a stored one, while the fields sent empty stay
    // empty.
    const StoredPodcast stored = podcast("ada@example.com");
    EXPECT_EQ(stored.title, "Echomill");
    EXPECT_EQ(stored.slug, "");
    EXPECT_EQ(stored.image, "");
    EXPECT_EQ(stored.author, "");
}

TEST_F(SettingsStories, TheSlugRuleDecidesWhichAddressesCanBeChosen) {
    // A valid slug is stored first, so that the refusals below have a value they could wrongly
    // overwrite.
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withSlug("my-show-2")), kSaved);
    EXPECT_EQ(podcast("ada@example.com").slug, "my-show-2");
    EXPECT_EQ(server_.get("/rss/my-show-2").status, 200);

    // Each slug breaks the rule in its own way: upper case, a double hyphen, a hyphen at the
    // start, one at the end, an underscore, a space.
    for (std::string_view slug : {"My-Show", "my--show", "-show", "show-", "a_b", "my show"}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(
            outcome(podcaster_, SettingsForm().withTitle("Changed").withSlug(std::string(slug))),
            "/?error=slug+must+be+lowercase+letters+numbers+and+hyphens");
        // Every refused form also carried the title "Changed"; finding "Night Shift" shows that a
        // bad slug stops the whole save, not just its own field.
        const StoredPodcast stored = podcast("ada@example.com");
        EXPECT_EQ(stored.slug, "my-show-2");
        EXPECT_EQ(stored.title, "Night Shift");
    }
}

TEST_F(SettingsStories, EmptyFieldsKeepTheStoredValues) {
    // The empty form here is a default SettingsForm, not empty fields: it stores "Night Shift",
    // "night-shift" and "Ada" for the next save to leave alone.
    EXPECT_EQ(outcome(podcaster_, {}), kSaved);
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withTitle("").withSlug("").withAuthor("")),
              kSaved);
    const StoredPodcast stored = podcast("ada@example.com");
    EXPECT_EQ(stored.title, "Night Shift");
    EXPECT_EQ(stored.slug, "night-shift");
    EXPECT_EQ(stored.author, "Ada");
}

TEST_F(SettingsStories, ASlugBelongsToOnePodcast) {
    Browser other(server_);
    ASSERT_TRUE(other.sign_up("grace@example.com", "another horse"));
    // This save must come first, since the slug goes to the account that takes it first.
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withSlug("night")), kSaved);
    EXPECT_EQ(outcome(other, SettingsForm().withTitle("Grace's").withSlug("night")),
              "/?error=slug+already+taken");
    // The refused form had a title as well, so two empty fields show that nothing of it was
    // stored.
    EXPECT_EQ(podcast("grace@example.com").slug, "");
    EXPECT_EQ(podcast("grace@example.com").title, "");
    // Keeping one's own slug is no clash.
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withTitle("Night Owls").withSlug("night")),
              kSaved);
    EXPECT_EQ(podcast("ada@example.com").title, "Night Owls");
}

TEST_F(SettingsStories, ACoverIsShownOnTheDashboardAndInTheFeed) {
    const std::string id = userID("ada@example.com");
    // The random tail makes a cover of more than 50000 bytes, which is later compared whole, on
    // disk and as served.
    const std::string cover = samples::PngHeader(1400, 1400) + RandomBytes(50000, 3);
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withCoverName("cover.JPG").withCover(cover)),
              kSaved);

    // The name is built from the account's id and the extension as uploaded, case included: for id
    // 1, "cover.JPG" becomes "images/podcast1.JPG".
    const std::string path = "images/podcast" + id + ".JPG";
    EXPECT_EQ(podcast("ada@example.com").image, path);
    EXPECT_EQ(ReadFile(server_.upload_dir() / path), cover);
    // Comparing the whole tree also shows that no temporary or second copy was left behind.
    EXPECT_EQ(uploadTree(), std::set<std::string>{path});
    EXPECT_EQ(server_.get("/uploads/" + path).body, cover);

    EXPECT_NE(
        podcaster_.get("/").body.find("<img src=\"/uploads/" + path + "\" alt=\"Podcast image\">"),
        std::string::npos);
    const Response feed = server_.get("/rss/night-shift");
    ASSERT_EQ(feed.status, 200) << feed;
    // The feed names the cover twice, in the iTunes element and in the plain RSS image, and both
    // must carry the full address beginning with the link.
    const auto doc = ParseFeed(feed.body);
    EXPECT_EQ(doc->text("/rss/channel/itunes:image/@href"),
              std::string(kLink) + "/uploads/" + path);
    EXPECT_EQ(doc->text("/rss/channel/image/url"), std::string(kLink) + "/uploads/" + path);

    // A file named without an extension is stored as ".png".
    EXPECT_EQ(outcome(podcaster_,
                      SettingsForm().withCoverName("cover").withCover(samples::PngWith("second"))),
              kSaved);
    EXPECT_EQ(podcast("ada@example.com").image, "images/podcast" + id + ".png");
}

TEST_F(SettingsStories, ANewCoverReplacesTheOldFile) {
    const std::string id = userID("ada@example.com");
    EXPECT_EQ(outcome(podcaster_,
                      SettingsForm().withCoverName("a.png").withCover(samples::PngWith("first"))),
              kSaved);
    // The same name: the bytes change in place.
    EXPECT_EQ(outcome(podcaster_,
                      SettingsForm().withCoverName("b.png").withCover(samples::PngWith("second"))),
              kSaved);
    // The uploaded names "a.png" and "b.png" differ, but only the extension reaches the stored
    // name, so there is still one file.
    EXPECT_EQ(uploadTree(), std::set<std::string>{"images/podcast" + id + ".png"});
    EXPECT_EQ(ReadFile(server_.upload_dir() / ("images/podcast" + id + ".png")),
              samples::PngWith("second"));
    // Another extension: the old file goes.
    EXPECT_EQ(outcome(podcaster_,
                      SettingsForm().withCoverName("c.webp").withCover(samples::PngWith("third"))),
              kSaved);
    EXPECT_EQ(podcast("ada@example.com").image, "images/podcast" + id + ".webp");
    // The path now ends in ".webp", so the new file does not overwrite the ".png"; the old one
    // must be deleted for the set to have one entry.
    EXPECT_EQ(uploadTree(), std::set<std::string>{"images/podcast" + id + ".webp"});
    // Saving without a file keeps the cover.
    EXPECT_EQ(outcome(podcaster_, SettingsForm().withTitle("Renamed")), kSaved);
    // The last form had an empty cover name, so both the stored path and the bytes of the third
    // cover must survive it.
    EXPECT_EQ(podcast("ada@example.com").image, "images/podcast" + id + ".webp");
    EXPECT_EQ(ReadFile(server_.upload_dir() / ("images/podcast" + id + ".webp")),
              samples::PngWith("third"));
}

TEST_F(SettingsStories, TwoPodcastsNeverShareACoverFile) {
    Browser other(server_);
    ASSERT_TRUE(other.sign_up("grace@example.com", "another horse"));
    EXPECT_EQ(
        outcome(podcaster_,
                SettingsForm().withCoverName("cover.png").withCover(samples::PngWith("ada's"))),
        kSaved);
    // The second account needs a slug of its own: the default "night-shift" already belongs to the
    // first, and the save would be refused.
    EXPECT_EQ(outcome(other,
                      SettingsForm()
                          .withSlug("grace")
                          .withCoverName("cover.png")
                          .withCover(samples::PngWith("grace's"))),
              kSaved);

    const std::string ada = podcast("ada@example.com").image;
    const std::string grace = podcast("grace@example.com").image;
    // Both uploads were called "cover.png", so the paths can differ only by something taken from
    // the account.
    EXPECT_NE(ada, grace);
    EXPECT_EQ(ReadFile(server_.upload_dir() / ada), samples::PngWith("ada's"));
    EXPECT_EQ(ReadFile(server_.upload_dir() / grace), samples::PngWith("grace's"));
    EXPECT_NE(podcaster_.get("/").body.find("/uploads/" + ada), std::string::npos);
    EXPECT_NE(other.get("/").body.find("/uploads/" + grace), std::string::npos);
    EXPECT_EQ(ParseFeed(server_.get("/rss/night-shift").body)->text("/rss/channel/image/url"),
              std::string(kLink) + "/uploads/" + ada);
    EXPECT_EQ(ParseFeed(server_.get("/rss/grace").body)->text("/rss/channel/image/url"),
              std::string(kLink) + "/uploads/" + grace);
}

TEST_F(SettingsStories, ARefusedSaveLeavesTheCoverUntouched) {
    EXPECT_EQ(
        outcome(podcaster_,
                SettingsForm().withCoverName("cover.png").withCover(samples::PngWith("kept"))),
        kSaved);
    const std::string path = podcast("ada@example.com").image;
    // The time stamp also catches a file that was rewritten with the same bytes, which comparing
    // the contents would miss.
    const auto written = fs::last_write_time(server_.upload_dir() / path);

    Browser other(server_);
    ASSERT_TRUE(other.sign_up("grace@example.com", "another horse"));
    // Lets the loop below cover both refusals: "Bad Slug" breaks the slug rule, "taken" is well
    // formed but in use.
    EXPECT_EQ(outcome(other, SettingsForm().withSlug("taken")), kSaved);

    for (std::string_view slug : {"Bad Slug", "taken"}) {
        SCOPED_TRACE(slug);
        // The two refusals carry different messages, so the check is only that the save did not
        // succeed.
        EXPECT_NE(outcome(podcaster_,
                          SettingsForm()
                              .withSlug(std::string(slug))
                              .withCoverName("new.gif")
                              .withCover(samples::PngWith("new"))),
                  kSaved);
        EXPECT_EQ(podcast("ada@example.com").image, path);
        EXPECT_EQ(ReadFile(server_.upload_dir() / path), samples::PngWith("kept"));
        EXPECT_EQ(fs::last_write_time(server_.upload_dir() / path), written);
        // A ".gif" written before the slug was checked would show up here as a second file.
        EXPECT_EQ(uploadTree(), std::set<std::string>{path});
    }
}

TEST_F(SettingsStories, ACraftedFileNameStaysInsideImages) {
    const std::string id = userID("ada@example.com");
    // In the first name the last dot belongs to "..", so taking everything after it as the
    // extension would give "./x" and put a path separator into the stored name. The last component
    // "x" has no extension, hence the expected ".png".
    for (std::string_view name : {"a./../../x", "../../outside.png", "..\\..\\evil.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(podcaster_,
                          SettingsForm()
                              .withCoverName(std::string(name))
                              .withCover(samples::PngWith("crafted"))),
                  kSaved);
        const std::string image = podcast("ada@example.com").image;
        EXPECT_EQ(image, "images/podcast" + id + ".png");
        EXPECT_EQ(uploadTree(), std::set<std::string>{image});
    }
    // Nothing appeared beside the upload root or the database either.
    for (const auto& entry : fs::directory_iterator(server_.dir())) {
        // From "uploads/images", two steps up lead to the server's own directory, which
        // uploadTree() does not look at. That is why its entries are checked by name.
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name != "x" && name != "outside.png" && name != "evil.png") << name;
    }
}

TEST_F(SettingsStories, OnlyAPostedFormIsASave) {
    const Response get = podcaster_.get("/settings");
    EXPECT_EQ(get.status, 405) << get;
    EXPECT_EQ(get.body, "method not allowed\n");
    EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");

    // The path and the session are right and only the encoding differs, so the 400 comes from the
    // form's format; the empty title then shows that nothing was stored.
    const Response form = podcaster_.post_form("/settings", {{"podcast_title", "Not multipart"}});
    EXPECT_EQ(form.status, 400) << form;
    EXPECT_EQ(form.body, "malformed form\n");
    EXPECT_EQ(podcast("ada@example.com").title, "");

    // A session whose account is gone goes back to the dashboard.
    {
        // The inner block ends the life of this database object before the server handles the next
        // save.
        TestDb db(server_.db_path());
        db.exec("DELETE FROM users");
    }
    // save() is called directly, since only the redirect's target matters here. The browser still
    // has its session, so it is sent to "/" and not to "/signin" like the stranger below.
    EXPECT_EQ(save(podcaster_, SettingsForm()).header("Location"), "/");

    // Without a session the guard answers first.
    Browser stranger(server_);
    EXPECT_EQ(save(stranger, {}).header("Location"), "/signin");
}

} // namespace
} // namespace itest

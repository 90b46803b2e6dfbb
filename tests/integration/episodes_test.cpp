// A podcaster's episodes with the real server: created from the form, listed
// on the dashboard, published in the feed, edited, deleted, and kept apart
// from every other podcaster's.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <regex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Drives a running server over HTTP as a signed-up podcaster and checks what each episode action
// leaves behind in the answer, the database, the upload directory, the dashboard and the feed. A
// test describes its upload with EpisodeForm, episodeForm turns that into a multipart body, and
// create or edit posts it; created also reads the new row back as a StoredEpisode, whose id and
// paths the later requests and checks use. Rows are read straight from the database file, so a
// page that merely looks right doesn't pass. Feed checks need saveSettings first, because a feed
// is found by the slug it stores.
constexpr std::string_view kLink = "http://podcasts.example";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The defaults make a complete form except for the audio bytes. A bare EpisodeForm() is therefore
// accepted as an edit that sends no files, but refused as a new episode until withAudio is called.
struct EpisodeForm {
    std::string title = "Pilot";
    std::string description = "The first one";
    // Minutes without seconds or zone, as a datetime-local input sends them. The server reads this
    // as UTC and stores "2026-07-08 09:30:00 +0000 UTC".
    std::string published_at = "2026-07-08T09:30";
    // Spaces, brackets and capitals are there on purpose: the stored name must come out as
    // "mysonglive.mp3".
    std::string audio_name = "My Song (Live).MP3";
    std::string audio;
    std::string image_name;
    std::string image;

    // Each setter returns the same object, so calls chain on a temporary. The reference dies with
    // the full expression, which is enough while the chain is written directly as a function
    // argument; don't keep it in a reference variable.
    EpisodeForm& withTitle(std::string value) {
        title = std::move(value);
        return *this;
    }

    EpisodeForm& withDescription(std::string value) {
        description = std::move(value);
        return *this;
    }

    EpisodeForm& withPublishedAt(std::string value) {
        published_at = std::move(value);
        return *this;
    }

    EpisodeForm& withAudioName(std::string value) {
        audio_name = std::move(value);
        return *this;
    }

    EpisodeForm& withAudio(std::string value) {
        audio = std::move(value);
        return *this;
    }

    EpisodeForm& withImageName(std::string value) {
        image_name = std::move(value);
        return *this;
    }

    EpisodeForm& withImage(std::string value) {
        image = std::move(value);
        return *this;
    }
};

// The bytes decide whether a file is sent, not the name. With the default form, audio_name is "My
// Song (Live).MP3" but audio is empty, so the part goes out with no name and no content. Both file
// parts are present either way; a test that needs one left out has to build its own Multipart.
Multipart episodeForm(const EpisodeForm& form) {
    Multipart body;
    body.field("title", form.title)
        .field("description", form.description)
        // No bytes: the browser's part for an empty chooser, without a file name.
        .file("audio_file", form.audio.empty() ? "" : form.audio_name, form.audio, "audio/mpeg")
        .file("image_file", form.image.empty() ? "" : form.image_name, form.image, "image/png")
        .field("published_at", form.published_at);
    return body;
}

// One row of the episodes table, with each column kept as text. The paths are relative to the
// upload directory, and image_path is empty for an episode without its own image. The fields are
// filled by position in episodes(), so their order has to follow the SELECT there.
struct StoredEpisode {
    std::string id;
    std::string user_id;
    std::string title;
    std::string description;
    std::string audio_path;
    std::string image_path;
    std::string published_at;
};

// GoogleTest builds a new fixture for each test, so each has its own server and podcaster. The
// tests rely on that when they count rows or take the first one.
class EpisodeStories : public ::testing::Test {
protected:
    // The link setting is the base the server puts in front of feed and media addresses, so the
    // tests can compare complete URLs against kLink.
    EpisodeStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    // Done here and not in the constructor because ASSERT_TRUE returns from the enclosing
    // function, which a constructor doesn't allow. If it fails, GoogleTest skips the test body,
    // which would be meaningless without a session.
    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse")); }

    Response create(Browser& browser, const EpisodeForm& form) {
        return browser.post_multipart("/episodes/new", episodeForm(form));
    }

    // Returns the answer unchecked, so the same helper serves accepted and refused edits. The id
    // goes into the query as it stands, without escaping.
    Response edit(Browser& browser, std::string_view id, const EpisodeForm& form) {
        return browser.post_multipart("/episodes/edit?id=" + std::string(id), episodeForm(form));
    }

    // Creates an episode that must succeed, and returns its row.
    StoredEpisode created(Browser& browser, const EpisodeForm& form) {
        const Response response = create(browser, form);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. Execution goes on after a failure, which is why the empty list is handled below
        // before back() is called.
        EXPECT_EQ(response.status, 303) << response;
        EXPECT_EQ(response.header("Location"), "/?success=episode+created");
        // The list is ordered by id, so the newest episode is taken to be the last one, whichever
        // podcaster created it.
        std::vector<StoredEpisode> all = episodes();
        EXPECT_FALSE(all.empty());
        return all.empty() ? StoredEpisode{} : all.back();
    }

    // Returns the rows of all podcasters, not just the one signed in, so a test can see that
    // another's row was left alone. The database is opened anew on each call, so the result
    // reflects the requests made so far.
    std::vector<StoredEpisode> episodes() {
        TestDb db(server_.db_path());
        std::vector<StoredEpisode> out;
        for (auto& row : db.rows("SELECT id, user_id, title, description, audio_path, image_path, "
                                 "published_at FROM episodes ORDER BY id")) {
            // Aggregate initialisation by position: a column added to the query or a field added
            // to the struct has to be placed in both at the same index, or values land silently in
            // the wrong field.
            out.push_back({row[0], row[1], row[2], row[3], row[4], row[5], row[6]});
        }
        return out;
    }

    // The email is pasted into the SQL text, so it must not contain a single quote. An unknown
    // address gives an empty string.
    std::string userID(std::string_view email) {
        TestDb db(server_.db_path());
        return db.scalar("SELECT id FROM users WHERE email = '" + std::string(email) + "'")
            .value_or("");
    }

    // Names of the files in one category directory.
    std::set<std::string> files(std::string_view category) {
        std::set<std::string> names;
        std::error_code ec;
        // With the error code passed in, a directory that doesn't exist yet yields an end iterator
        // and so an empty set, where the other constructor would throw. A set also makes
        // comparisons independent of the order in which the directory is read.
        for (const auto& entry : fs::directory_iterator(server_.upload_dir() / category, ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    bool stored(std::string_view upload_path) {
        // The empty check is needed because joining an empty path to the upload directory names
        // the directory itself, which exists. Without it, an episode that has no image would count
        // as having a stored one.
        return !upload_path.empty() && fs::exists(server_.upload_dir() / upload_path);
    }

    // Leaving cover_name out sends an empty file part, so the podcast has no cover. With a name, a
    // small PNG goes along under it.
    void saveSettings(Browser& browser, std::string_view slug, std::string_view cover_name = "") {
        Multipart form;
        form.field("podcast_title", "Night Shift")
            .field("podcast_slug", slug)
            .field("podcast_author", "Ada")
            .file("podcast_image",
                  cover_name,
                  cover_name.empty() ? "" : samples::PngWith("cover bytes"));
        const Response response = browser.post_multipart("/settings", form);
        // A fatal failure leaves only this helper, not the test that called it; the test carries
        // on and may report further failures that follow from this one.
        ASSERT_EQ(response.header("Location"), "/?success=podcast+settings+saved") << response;
    }

    // Fetched through the server object and not through podcaster_, so the signed-in browser plays
    // no part. The slug must have been saved before, or the status check fails.
    std::unique_ptr<XmlDoc> feed(std::string_view slug) {
        const Response response = server_.get("/rss/" + std::string(slug));
        EXPECT_EQ(response.status, 200) << response;
        return ParseFeed(response.body);
    }

    // Declared before podcaster_ because members are built in declaration order and the browser is
    // constructed from the server. Destruction runs the other way round, so the browser goes
    // first.
    EchomillServer server_;
    Browser podcaster_;
};

void expectPlainError(const Response& response, int status, std::string_view message) {
    EXPECT_EQ(response.status, status) << response;
    // The server ends its plain messages with a newline. Callers pass the message without it, and
    // the whole body is compared, so additional text fails too.
    EXPECT_EQ(response.body, std::string(message) + "\n");
    EXPECT_EQ(response.header("Content-Type"), kPlainText);
}

// A re-shown form: 200, the page, and the message in its error block.
void expectFormError(const Response& response, std::string_view message) {
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    // The message is looked up exactly as given, so it should contain no character that the page
    // would write as an HTML entity.
    EXPECT_NE(
        response.body.find("<div class=\"flash flash-error\">" + std::string(message) + "</div>"),
        std::string::npos)
        << response.body;
}

TEST_F(EpisodeStories, ANewEpisodeReachesTheDashboardTheDiskAndTheFeed) {
    // The same bytes are compared twice below, on disk and as downloaded, so an upload cut short
    // or altered on either way shows up.
    const std::string audio = samples::Mp3Over(RandomBytes(300000, 11));
    const StoredEpisode pilot = created(podcaster_, EpisodeForm().withAudio(audio));

    EXPECT_EQ(pilot.title, "Pilot");
    EXPECT_EQ(pilot.description, "The first one");
    // "My Song (Live).MP3" loses its spaces and brackets, goes to lower case and gets digits and
    // an underscore in front. The test can't know the digits, hence a pattern instead of a fixed
    // name.
    EXPECT_TRUE(std::regex_match(pilot.audio_path, std::regex("audio/[0-9]+_mysonglive\\.mp3")))
        << pilot.audio_path;
    EXPECT_EQ(pilot.image_path, "");
    EXPECT_EQ(pilot.published_at, "2026-07-08 09:30:00 +0000 UTC");
    EXPECT_EQ(ReadFile(server_.upload_dir() / pilot.audio_path), audio);
    EXPECT_EQ(server_.get("/uploads/" + pilot.audio_path).body, audio);

    // No image of its own and no podcast image: an em dash for a thumbnail.
    Response dashboard = podcaster_.get("/");
    ASSERT_EQ(dashboard.status, 200) << dashboard;
    EXPECT_NE(dashboard.body.find("All Episodes (1)"), std::string::npos);
    // In this order (found one after another: a regular expression's
    // backtracking over the whole page overflows the stack).
    std::size_t at = 0;
    // Each search starts where the last piece was found, so a piece that appears only earlier in
    // the page fails. The std::string wrappers give the braced list one element type, since its
    // last entry is a concatenation. In the time attribute, "&#43;" is the escaped plus sign of
    // "+00:00".
    for (const std::string& piece :
         {std::string("<div class=\"ep-image\"></div>"),
          std::string("<h3 class=\"ep-title\">Pilot</h3>"),
          std::string("<time class=\"ep-published\" datetime=\"2026-07-08T09:30&#43;00:00\">"
                      "Jul 8, 2026, 09:30 UTC</time>"),
          "<audio class=\"ep-player\" controls preload=\"none\" src=\"/uploads/" +
              pilot.audio_path + "\""}) {
        at = dashboard.body.find(piece, at);
        // Must be fatal: after a miss, at is npos, and each later search from there would fail as
        // well and blame the wrong piece.
        ASSERT_NE(at, std::string::npos) << piece << "\n" << dashboard.body;
    }
    EXPECT_NE(dashboard.body.find("href=\"/episodes/edit?id=" + pilot.id + "\""),
              std::string::npos);
    EXPECT_NE(dashboard.body.find("action=\"/episodes/delete?id=" + pilot.id + "\""),
              std::string::npos);

    // With a podcast cover, the episode shows it and the feed item uses it.
    saveSettings(podcaster_, "night-shift", "cover.png");
    // The cover's name is made from the user's id and the extension of the uploaded file; the rest
    // of the name "cover.png" is not used.
    const std::string cover = "/uploads/images/podcast" + userID("ada@example.com") + ".png";
    dashboard = podcaster_.get("/");
    EXPECT_NE(dashboard.body.find("<div class=\"ep-image\"><img src=\"" + cover +
                                  "\" alt=\"\" class=\"ep-thumb\"></div>"),
              std::string::npos)
        << dashboard.body;
    EXPECT_NE(dashboard.body.find(std::string(kLink) + "/rss/night-shift"), std::string::npos);

    const auto doc = feed("night-shift");
    EXPECT_EQ(doc->count("/rss/channel/item"), 1);
    EXPECT_EQ(doc->text("/rss/channel/item/title"), "Pilot");
    EXPECT_EQ(doc->text("/rss/channel/item/enclosure/@url"),
              std::string(kLink) + "/uploads/" + pilot.audio_path);
    // The same moment the form sent as "2026-07-08T09:30", now in the date form RSS uses.
    EXPECT_EQ(doc->text("/rss/channel/item/pubDate"), "Wed, 08 Jul 2026 09:30:00 +0000");
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:image/@href"), std::string(kLink) + cover);
}

TEST_F(EpisodeStories, AnEpisodeWithItsOwnImageShowsIt) {
    const StoredEpisode episode = created(podcaster_,
                                          EpisodeForm()
                                              .withAudio(samples::Mp3(1))
                                              .withImageName("Art Work.PNG")
                                              .withImage(samples::PngWith("png bytes")));
    // "Art Work.PNG" is cleaned the same way as an audio name, here to "artwork.png".
    EXPECT_TRUE(std::regex_match(episode.image_path, std::regex("images/[0-9]+_artwork\\.png")))
        << episode.image_path;
    EXPECT_EQ(ReadFile(server_.upload_dir() / episode.image_path), samples::PngWith("png bytes"));
    EXPECT_NE(podcaster_.get("/").body.find("<img src=\"/uploads/" + episode.image_path + "\""),
              std::string::npos);
}

TEST_F(EpisodeStories, EditingReplacesOnlyTheFilesThatWereSent) {
    const StoredEpisode before = created(podcaster_,
                                         EpisodeForm()
                                             .withAudio(samples::Mp3With("old audio"))
                                             .withImageName("old.png")
                                             .withImage(samples::PngWith("old image")));

    // The edit form shows what is stored.
    const Response form = podcaster_.get("/episodes/edit?id=" + before.id);
    // Fatal, because the searches that follow make sense only in the edit page.
    ASSERT_EQ(form.status, 200) << form;
    EXPECT_NE(form.body.find("value=\"Pilot\""), std::string::npos);
    EXPECT_NE(form.body.find("value=\"2026-07-08T09:30\""), std::string::npos);
    // Files by the names they were uploaded with, and the audio playable.
    EXPECT_NE(form.body.find("Current: mysonglive.mp3"), std::string::npos) << form.body;
    // The page shows the stored name without its directory and leading digits: "images/", digits
    // and "_old.png" appear as "old.png".
    EXPECT_NE(form.body.find("Current: old.png"), std::string::npos);
    EXPECT_NE(form.body.find("src=\"/uploads/" + before.audio_path + "\""), std::string::npos);

    // No files: both paths stay and nothing is deleted.
    Response response = edit(podcaster_, before.id, EpisodeForm().withTitle("Pilot, again"));
    EXPECT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"), "/?success=episode+updated");
    // front() refers into the temporary vector that episodes() returns, so the row is copied into
    // a variable before that vector is gone.
    StoredEpisode after = episodes().front();
    EXPECT_EQ(after.title, "Pilot, again");
    EXPECT_EQ(after.audio_path, before.audio_path);
    EXPECT_EQ(after.image_path, before.image_path);
    EXPECT_EQ(ReadFile(server_.upload_dir() / before.audio_path), samples::Mp3With("old audio"));
    EXPECT_EQ(ReadFile(server_.upload_dir() / before.image_path), samples::PngWith("old image"));

    // New audio: the old file goes, the new one is stored, the image stays.
    response = edit(podcaster_,
                    before.id,
                    EpisodeForm()
                        .withTitle("Pilot")
                        .withAudioName("take2.mp3")
                        .withAudio(samples::Mp3With("new audio")));
    EXPECT_EQ(response.header("Location"), "/?success=episode+updated") << response;
    after = episodes().front();
    EXPECT_TRUE(std::regex_match(after.audio_path, std::regex("audio/[0-9]+_take2\\.mp3")));
    EXPECT_EQ(ReadFile(server_.upload_dir() / after.audio_path), samples::Mp3With("new audio"));
    EXPECT_FALSE(stored(before.audio_path));
    // Comparing the whole directory also catches a leftover under a name the test doesn't know,
    // which the check on the old path alone would miss.
    EXPECT_EQ(files("audio"),
              std::set<std::string>{fs::path(after.audio_path).filename().string()});
    EXPECT_EQ(after.image_path, before.image_path);
    EXPECT_TRUE(stored(before.image_path));

    // A new image alone: the same for the image.
    response =
        edit(podcaster_,
             before.id,
             EpisodeForm().withImageName("new.png").withImage(samples::PngWith("new image")));
    EXPECT_EQ(response.header("Location"), "/?success=episode+updated") << response;
    const StoredEpisode last = episodes().front();
    // Compared with after, not before: the audio that has to survive is the one the previous edit
    // stored.
    EXPECT_EQ(last.audio_path, after.audio_path);
    EXPECT_NE(last.image_path, before.image_path);
    EXPECT_FALSE(stored(before.image_path));
    EXPECT_EQ(ReadFile(server_.upload_dir() / last.image_path), samples::PngWith("new image"));
}

TEST_F(EpisodeStories, ClearingTheTimeFieldPublishesNow) {
    const StoredEpisode before = created(podcaster_, EpisodeForm().withAudio(samples::Mp3(1)));
    // The date is taken in local time, so the comparison counts on the server using the same time
    // zone as the test. Sixteen characters hold "2026-07-08" and its terminator with room to
    // spare.
    auto today = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::array<char, 16> text{};
        std::strftime(text.data(), text.size(), "%Y-%m-%d", &local);
        return std::string(text.data());
    };
    // The day is read on both sides of the request because midnight may pass in between. If the
    // edit starts at 23:59:59, the server may store either date, and both are accepted.
    const std::string day_before = today();
    const Response response = edit(podcaster_, before.id, EpisodeForm().withPublishedAt(""));
    const std::string day_after = today();
    EXPECT_EQ(response.header("Location"), "/?success=episode+updated") << response;

    // The clock's time carries the process's monotonic reading.
    const std::string published = episodes().front().published_at;
    EXPECT_TRUE(published.starts_with(day_before) || published.starts_with(day_after)) << published;
    // This suffix tells a time taken from the clock from one read out of the form, which is stored
    // ending in "+0000 UTC".
    EXPECT_NE(published.find(" m=+"), std::string::npos) << published;

    // A time that is not a datetime-local value is the current time too.
    EXPECT_EQ(
        create(podcaster_,
               EpisodeForm().withPublishedAt("2026-07-08T09:30:00").withAudio(samples::Mp3(1)))
            .status,
        303);
    // back() is the episode just created, while front() is still the edited one. The added ":00"
    // is what keeps the value from being read as a form time.
    EXPECT_NE(episodes().back().published_at.find(" m=+"), std::string::npos);
}

TEST_F(EpisodeStories, DeletingRemovesTheRowTheFilesAndTheFeedItem) {
    // The slug has to exist before the feed can be fetched. No cover is sent, since only the
    // number of items matters here.
    saveSettings(podcaster_, "night-shift");
    const StoredEpisode episode = created(podcaster_,
                                          EpisodeForm()
                                              .withAudio(samples::Mp3With("audio"))
                                              .withImageName("e.png")
                                              .withImage(samples::PngWith("image")));
    // Establishes that the item was in the feed, so that the zero after the deletion means
    // something.
    ASSERT_EQ(feed("night-shift")->count("/rss/channel/item"), 1);

    const Response response = podcaster_.post_form("/episodes/delete?id=" + episode.id, {});
    EXPECT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"), "/?success=episode+deleted");
    EXPECT_TRUE(episodes().empty());
    EXPECT_FALSE(stored(episode.audio_path));
    EXPECT_FALSE(stored(episode.image_path));
    // The feed helper also expects status 200, so a podcast that has lost its last episode must
    // still have a feed, just without items.
    EXPECT_EQ(feed("night-shift")->count("/rss/channel/item"), 0);
    EXPECT_NE(podcaster_.get("/").body.find("No episodes yet"), std::string::npos);
}

TEST_F(EpisodeStories, EveryFailureGetsItsOwnAnswer) {
    // One valid episode comes first. It gives the edit and delete requests a real target, and the
    // count of one further down shows that no refused creation added a row.
    const StoredEpisode episode = created(podcaster_, EpisodeForm().withAudio(samples::Mp3(1)));
    const std::string edit_target = "/episodes/edit?id=" + episode.id;

    // The new-episode form.
    expectFormError(create(podcaster_, EpisodeForm().withTitle("").withAudio(samples::Mp3(1))),
                    "Title is required.");
    expectFormError(create(podcaster_, EpisodeForm().withAudioName("").withAudio("")),
                    "Choose an audio file.");
    // What was typed comes back, with plain words on what to do.
    const Response no_audio =
        create(podcaster_, EpisodeForm().withTitle("Kept").withAudioName("").withAudio(""));
    EXPECT_NE(no_audio.body.find("value=\"Kept\""), std::string::npos) << no_audio.body;
    // HTML parsers drop a newline that directly follows the opening textarea tag. The page writes
    // one there, so a description that starts with a newline of its own would keep it.
    EXPECT_NE(no_audio.body.find(">\nThe first one</textarea>"), std::string::npos);
    EXPECT_NE(no_audio.body.find("value=\"2026-07-08T09:30\""), std::string::npos);
    EXPECT_NE(no_audio.body.find("An episode needs its audio."), std::string::npos);
    // A form without any audio_file part, unlike the empty part that episodeForm sends. Both must
    // lead to the same message.
    Multipart without_audio;
    without_audio.field("title", "No audio part at all");
    expectFormError(podcaster_.post_multipart("/episodes/new", without_audio),
                    "Choose an audio file.");
    // A body that is no multipart form is the client's fault, said plainly.
    expectPlainError(
        podcaster_.post_form("/episodes/new", {{"title", "Not multipart"}}), 400, "malformed form");
    // What was typed comes back, and nothing was created.
    const Response reshown =
        create(podcaster_, EpisodeForm().withTitle("").withDescription("typed"));
    EXPECT_NE(reshown.body.find(">\ntyped</textarea>"), std::string::npos) << reshown.body;
    EXPECT_EQ(episodes().size(), 1U);

    // The edit form.
    expectPlainError(podcaster_.get("/episodes/edit"), 400, "invalid id");
    expectPlainError(podcaster_.get("/episodes/edit?id=abc"), 400, "invalid id");
    expectPlainError(podcaster_.get("/episodes/edit?id=999999"), 404, "episode not found");
    expectPlainError(podcaster_.post_form(edit_target, {{"title", "x"}}), 400, "malformed form");
    // An empty title shows the form as sent, over the stored files.
    const Response empty_title = edit(
        podcaster_, episode.id, EpisodeForm().withTitle("").withPublishedAt("2026-07-08T09:30:00"));
    expectFormError(empty_title, "Title is required.");
    // The title field shows the empty value just sent and not the stored "Pilot", so the user sees
    // what was refused.
    EXPECT_NE(empty_title.body.find("name=\"title\" class=\"nb-input blue\" value=\"\""),
              std::string::npos);
    EXPECT_NE(empty_title.body.find("Current: mysonglive.mp3"), std::string::npos)
        << empty_title.body;
    // The time comes back exactly as typed, seconds included, even though it isn't a value the
    // server would accept as a form time.
    EXPECT_NE(empty_title.body.find("value=\"2026-07-08T09:30:00\""), std::string::npos);
    EXPECT_EQ(episodes().front().title, "Pilot");

    // Deleting.
    expectPlainError(
        podcaster_.get("/episodes/delete?id=" + episode.id), 405, "method not allowed");
    expectPlainError(podcaster_.post_form("/episodes/delete?id=abc", {}), 400, "invalid id");
    // Deleting an id that doesn't exist gives the same redirect as a real deletion, so the row
    // count below is what shows that nothing was removed.
    const Response missing = podcaster_.post_form("/episodes/delete?id=999999", {});
    EXPECT_EQ(missing.status, 303) << missing;
    EXPECT_EQ(missing.header("Location"), "/?success=episode+deleted");
    EXPECT_EQ(episodes().size(), 1U);
    EXPECT_TRUE(stored(episode.audio_path));
}

TEST_F(EpisodeStories, TheDashboardAnswersEveryPathAndMethod) {
    // Paths without a route of their own, even with several segments or a query, end up at the
    // dashboard.
    for (const std::string& target : std::vector<std::string>{"/", "/anything", "/a/b?c=d"}) {
        SCOPED_TRACE(target);
        const Response response = podcaster_.get(target);
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_NE(response.body.find("<title>Echomill — Dashboard</title>"), std::string::npos);
        EXPECT_NE(response.body.find("No episodes yet"), std::string::npos);
    }
    const Response posted = podcaster_.post_form("/", {});
    EXPECT_EQ(posted.status, 200) << posted;
    EXPECT_NE(posted.body.find("<title>Echomill — Dashboard</title>"), std::string::npos);
}

TEST_F(EpisodeStories, ASessionWhoseAccountIsGoneSeesAnError) {
    TestDb db(server_.db_path());
    // Removes the account behind the session while the browser goes on using it. The expected
    // answer is an error and not a redirect to the sign-in page.
    db.exec("DELETE FROM users");
    expectPlainError(podcaster_.get("/"), 500, "user not found");
}

// Builds the request by hand for a method other than GET and POST; headers and body keep their
// defaults.
Request put(std::string target) {
    Request request;
    request.method = "PUT";
    request.target = std::move(target);
    return request;
}

TEST_F(EpisodeStories, OtherMethodsGetAnEmptyAnswer) {
    const StoredEpisode episode = created(podcaster_, EpisodeForm().withAudio(samples::Mp3(1)));
    // The edit address carries a real id, because a bad one would be answered with 400 before the
    // method matters. Unlike the delete address, which answers GET with 405, these two give 200
    // and no content.
    for (const std::string& target :
         std::vector<std::string>{"/episodes/new", "/episodes/edit?id=" + episode.id}) {
        SCOPED_TRACE(target);
        const Response response = podcaster_.request(put(target));
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_TRUE(response.body.empty());
    }
    // The id is checked first.
    expectPlainError(podcaster_.request(put("/episodes/edit?id=x")), 400, "invalid id");
}

TEST_F(EpisodeStories, NoPodcasterCanTouchAnothersEpisodes) {
    // A second browser on the same server has its own session, so both podcasters are signed in at
    // once.
    Browser other(server_);
    ASSERT_TRUE(other.sign_up("grace@example.com", "another horse"));
    const StoredEpisode theirs = created(other,
                                         EpisodeForm()
                                             .withTitle("Theirs")
                                             .withAudio(samples::Mp3With("their audio"))
                                             .withImageName("t.png")
                                             .withImage(samples::PngWith("t")));

    // The same answer as for an id that doesn't exist, so it doesn't reveal that someone else owns
    // the episode.
    expectPlainError(podcaster_.get("/episodes/edit?id=" + theirs.id), 404, "episode not found");
    // New audio is sent on purpose: an edit that stored its upload before checking the owner would
    // leave a second file in the audio directory.
    expectPlainError(edit(podcaster_,
                          theirs.id,
                          EpisodeForm().withTitle("Mine now").withAudio(samples::Mp3With("mine"))),
                     404,
                     "episode not found");
    const Response deleted = podcaster_.post_form("/episodes/delete?id=" + theirs.id, {});
    EXPECT_EQ(deleted.status, 303) << deleted;
    EXPECT_EQ(deleted.header("Location"), "/?success=episode+deleted");

    const std::vector<StoredEpisode> rows = episodes();
    // Fatal, since rows[0] below would be out of range on an empty list.
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].title, "Theirs");
    EXPECT_EQ(rows[0].audio_path, theirs.audio_path);
    EXPECT_EQ(ReadFile(server_.upload_dir() / theirs.audio_path), samples::Mp3With("their audio"));
    EXPECT_TRUE(stored(theirs.image_path));
    EXPECT_EQ(files("audio").size(), 1U); // the refused edit stored nothing either
    EXPECT_EQ(podcaster_.get("/").body.find("Theirs"), std::string::npos);
}

} // namespace
} // namespace itest

// The episode pages as a podcaster reads them: a refused form names its
// field, an episode's image removed from its edit page, the delete prompt,
// the counts in words, the dashboard after a save, and one navigation on
// every signed-in page.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

namespace itest {
namespace {

namespace fs = std::filesystem;

// A field of the episode form as the browser sends it: text, or a file.
struct Part {
    // For an empty file chooser the name matters: formOf treats a part without a file name as a
    // chooser when its name ends in _file.
    std::string name;
    // The text of a field, or the bytes of a file.
    std::string value;
    std::string filename; // set: a file part
};

// Turns each part into one of three things. {"image_file", "", ""} is an empty chooser,
// {"audio_file", "just words", "notes.mp3"} is a file, and {"title", "Pilot", ""} is a text field.
[[nodiscard]] Multipart formOf(const std::vector<Part>& parts) {
    Multipart form;
    for (const Part& part : parts) {
        // Without the check on the name, an empty chooser would look the same as an empty text
        // field and be sent as one.
        if (part.filename.empty() && part.name.ends_with("_file")) {
            // The browser's part for an empty chooser: no file name, no bytes.
            form.file(part.name, "", "");
        } else if (!part.filename.empty()) {
            // Multipart takes the file name before the bytes, while Part holds them the other way
            // round.
            form.file(part.name, part.filename, part.value);
        } else {
            form.field(part.name, part.value);
        }
    }
    return form;
}

// The form as a podcaster fills it, with `changed` in place of the parts of
// the same name.
[[nodiscard]] Multipart episodeForm(const std::vector<Part>& changed = {}) {
    // These parts together make a form the server accepts, since create() posts them unchanged and
    // expects 303. Each test then states just what differs.
    std::vector<Part> parts = {
        {"title", "Pilot", ""},
        {"description", "The first one", ""},
        {"audio_file", samples::Mp3(2), "pilot.mp3"},
        {"image_file", "", ""},
        {"episode_number", "", ""},
        {"season_number", "", ""},
        {"episode_type", "full", ""},
        {"explicit", "inherit", ""},
        {"published_at", "2026-07-08T09:30", ""},
    };
    for (const Part& change : changed) {
        // Looks for a part by name alone. A match is overwritten where it stands, so the field is
        // sent once and in its usual place; a name the form lacks, such as remove_image, is added
        // at the end.
        auto same = std::ranges::find(parts, change.name, &Part::name);
        if (same == parts.end()) {
            parts.push_back(change);
        } else {
            *same = change;
        }
    }
    return formOf(parts);
}

// The ids of the form's controls marked invalid, in page order.
[[nodiscard]] std::vector<std::string> markedFields(const std::string& page) {
    // Matches an opening tag up to the first >, so it relies on attribute values that contain no
    // bare >. Both patterns are static and are compiled once, on the first call.
    static const std::regex control(R"re(<(?:input|select|textarea)\b[^>]*>)re");
    static const std::regex id(R"re(\bid="([^"]*)")re");
    std::vector<std::string> marked;
    // A default-built sregex_iterator marks the end of the matches.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), control);
         it != std::sregex_iterator();
         ++it) {
        // Kept in a variable because `found` points into this text, which must therefore outlive
        // it.
        const std::string tag = it->str();
        std::smatch found;
        if (tag.find("aria-invalid=\"true\"") != std::string::npos &&
            std::regex_search(tag, found, id)) {
            // A check hidden in a helper: each marked control must also mention form-error, the id
            // of the block that formError reads, so that a screen reader can connect the field
            // with its message.
            EXPECT_NE(tag.find("form-error"), std::string::npos)
                << "the marked field is described by the message: " << tag;
            marked.push_back(found[1].str());
        }
    }
    return marked;
}

// The text of the refused form's message block.
[[nodiscard]] std::string formError(const std::string& page) {
    // The pattern takes everything up to the next tag, so the text is still HTML as written, with
    // any escapes in it.
    static const std::regex block(
        R"re(<div id="form-error" role="alert"><div class="flash flash-error">([^<]*)</div>)re");
    std::smatch match;
    // Without a message block the result is empty, which matches none of the expected messages.
    return std::regex_search(page, match, block) ? match[1].str() : std::string();
}

// Each test starts a server of its own with default settings and signs up one podcaster. Tests act
// through podcaster_ as a browser would, then look at the database and the upload folder to see
// what was really kept.
class EpisodePages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse")); }

    // Creates an episode; its id.
    [[nodiscard]] std::string create(const std::vector<Part>& changed = {}) {
        // An accepted form answers with a redirect, so any other status means that the episode was
        // not created. EXPECT is used because this function returns a value.
        const Response answer = podcaster_.post_multipart("/episodes/new", episodeForm(changed));
        EXPECT_EQ(answer.status, 303) << answer;
        // The highest id belongs to the newest row, so this finds the right episode even when a
        // test creates several, one after another.
        return TestDb(server_.db_path()).scalar("SELECT max(id) FROM episodes").value_or("");
    }

    // Must stay above podcaster_, whose initialiser below uses it.
    EchomillServer server_;
    Browser podcaster_{server_};
};

// Runs bad forms past the server one at a time. Each must give the form back with one message and
// one marked field, and must leave neither a row nor an uploaded file behind.
TEST_F(EpisodePages, ARefusedFormNamesItsMessageAndMarksItsField) {
    struct Case {
        std::string what;
        std::vector<Part> changed;
        std::string message; // the whole message, or its start when it ends in "…"
        std::string field;
    };

    // Each case changes a single part of a form that is otherwise good, so there is exactly one
    // field to blame. "No audio chosen" and "an empty file" differ in the file name: the first has
    // none, the second is a real file of zero bytes.
    const std::vector<Case> cases = {
        {"no title", {{"title", "", ""}}, "Title is required.", "title"},
        // Plain words, not the parser's "http: no such file".
        {"no audio chosen", {{"audio_file", "", ""}}, "Choose an audio file.", "audio_file"},
        {"an empty file as audio",
         {{"audio_file", "", "empty.mp3"}},
         "That file is not audio we can read…",
         "audio_file"},
        {"text as audio",
         {{"audio_file", "just words", "notes.mp3"}},
         "That file is not audio we can read…",
         "audio_file"},
        {"text as image",
         {{"image_file", "just words", "cover.png"}},
         "That file is not…",
         "image_file"},
        {"episode number 0",
         {{"episode_number", "0", ""}},
         "Episode number must be a whole number from 1 up.",
         "episode_number"},
        {"season in words",
         {{"season_number", "two", ""}},
         "Season must be a whole number from 1 up.",
         "season_number"},
        {"unknown type",
         {{"episode_type", "movie", ""}},
         "Episode type must be full, trailer or bonus.",
         "episode_type"},
        {"unknown explicit",
         {{"explicit", "maybe", ""}},
         "Explicit must be as the podcast, yes or no.",
         "explicit"},
    };
    for (const Case& c : cases) {
        // Adds the case's description to any failure reported inside the loop.
        SCOPED_TRACE(c.what);
        const Response answer = podcaster_.post_multipart("/episodes/new", episodeForm(c.changed));
        ASSERT_EQ(answer.status, 200) << answer;
        const std::string message = formError(answer.body);
        if (c.message.ends_with("…")) {
            // The "…" takes three bytes in UTF-8. "That file is not…" has 19 bytes, so the first
            // 16 are compared and the rest of the message is left open.
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Comparing the whole list also catches a second field marked by mistake.
        EXPECT_EQ(markedFields(answer.body), std::vector<std::string>{c.field});
    }
    // Checked before create() below adds a row and a file. Several refused forms carried good
    // audio, so this shows that an upload is not left on disk when another field is at fault.
    EXPECT_EQ(TestDb(server_.db_path()).scalar("SELECT count(*) FROM episodes"), "0");
    EXPECT_TRUE(FilesUnder(server_.upload_dir()).empty());

    // The edit form marks its fields the same way.
    const std::string id = create();
    // The episode exists by now, and the empty title is the reason for the refusal.
    const Response refused =
        podcaster_.post_multipart("/episodes/edit?id=" + id, episodeForm({{"title", "", ""}}));
    EXPECT_EQ(formError(refused.body), "Title is required.");
    EXPECT_EQ(markedFields(refused.body), std::vector<std::string>{"title"});
    // A form shown afresh marks nothing.
    EXPECT_TRUE(markedFields(podcaster_.get("/episodes/new").body).empty());
    EXPECT_TRUE(markedFields(podcaster_.get("/episodes/edit?id=" + id).body).empty());
}

// Uses two episodes, one with an image and one without, to show that the remove box appears just
// where there is something to remove. Ticking it must empty the row, delete the file and make its
// address answer 404.
TEST_F(EpisodePages, AnEpisodesImageCanBeRemovedOnItsEditPage) {
    const std::string with_image = create({{"image_file", samples::PngWith("dawn"), "dawn.png"}});
    const std::string without_image = create();
    TestDb db(server_.db_path());
    // Gives "?" when the query finds no value, so a missing episode cannot be mistaken for one
    // whose image was cleared to "".
    const auto imageOf = [&db](const std::string& id) {
        return db.scalar("SELECT image_path FROM episodes WHERE id = " + id).value_or("?");
    };
    // Remembered now because the row loses the path on removal, and the later checks still need
    // it.
    const std::string image = imageOf(with_image);
    ASSERT_TRUE(image.starts_with("images/")) << image;
    ASSERT_TRUE(fs::exists(server_.upload_dir() / image));

    constexpr std::string_view kBox = "name=\"remove_image\"";
    EXPECT_NE(podcaster_.get("/episodes/edit?id=" + with_image).body.find(kBox), std::string::npos);
    EXPECT_EQ(podcaster_.get("/episodes/edit?id=" + without_image).body.find(kBox),
              std::string::npos)
        << "nothing to remove, no box";

    // Ticked, without a new image: the row lets the image go, then the file goes.
    const Response removed = podcaster_.post_multipart("/episodes/edit?id=" + with_image,
                                                       episodeForm({{"remove_image", "on", ""}}));
    EXPECT_EQ(removed.status, 303) << removed;
    EXPECT_EQ(removed.header("Location"), "/?success=episode+updated");
    EXPECT_EQ(imageOf(with_image), "");
    EXPECT_FALSE(fs::exists(server_.upload_dir() / image));
    // Loaded afresh after the edit, so it shows the saved state: the box is gone once there is no
    // image.
    const std::string page = podcaster_.get("/episodes/edit?id=" + with_image).body;
    EXPECT_NE(page.find("No image uploaded."), std::string::npos);
    EXPECT_EQ(page.find(kBox), std::string::npos);
    EXPECT_EQ(server_.get("/uploads/" + image).status, 404);
}

// Two episodes share one image file. Removing it from the first must empty that row and yet keep
// the file, because the second still names it.
TEST_F(EpisodePages, ARemovedImageThatAnotherRowNamesStaysOnDisk) {
    const std::string first = create({{"image_file", samples::PngWith("dawn"), "dawn.png"}});
    const std::string second = create();
    TestDb db(server_.db_path());
    // Read from the row because the server chooses the stored name.
    const std::string image =
        db.scalar("SELECT image_path FROM episodes WHERE id = " + first).value_or("");
    // Another row names the same file (a restored backup, another tool).
    db.exec("UPDATE episodes SET image_path = '" + image + "' WHERE id = " + second);

    const Response removed = podcaster_.post_multipart("/episodes/edit?id=" + first,
                                                       episodeForm({{"remove_image", "on", ""}}));
    EXPECT_EQ(removed.status, 303) << removed;
    // The row is cleared all the same; sharing the file affects just what happens on disk.
    EXPECT_EQ(db.scalar("SELECT image_path FROM episodes WHERE id = " + first), "");
    EXPECT_TRUE(fs::exists(server_.upload_dir() / image)) << "the other episode still shows it";
    EXPECT_EQ(server_.get("/uploads/" + image).status, 200);
}

// The form ticks the box and also brings a new image. The new one must be stored, the old file
// deleted, and the row must not end up empty.
TEST_F(EpisodePages, ANewImageWinsOverTheRemoveBox) {
    const std::string id = create({{"image_file", samples::PngWith("dawn"), "dawn.png"}});
    TestDb db(server_.db_path());
    // The edit overwrites this path, so it has to be read first.
    const std::string old_image =
        db.scalar("SELECT image_path FROM episodes WHERE id = " + id).value_or("");
    const Response replaced = podcaster_.post_multipart(
        "/episodes/edit?id=" + id,
        episodeForm(
            {{"remove_image", "on", ""}, {"image_file", samples::PngWith("dusk"), "dusk.png"}}));
    EXPECT_EQ(replaced.status, 303) << replaced;
    const std::string new_image =
        db.scalar("SELECT image_path FROM episodes WHERE id = " + id).value_or("");
    // The stored name ends with the uploaded one after an underscore, which tells the new image
    // from the old dawn.png.
    EXPECT_TRUE(new_image.ends_with("_dusk.png")) << new_image;
    // The bytes are compared as well, to show that the new picture was stored and not merely its
    // name.
    EXPECT_EQ(ReadFile(server_.upload_dir() / new_image), samples::PngWith("dusk"));
    EXPECT_FALSE(fs::exists(server_.upload_dir() / old_image));
}

// The title holds the three characters that matter inside a quoted attribute. An unescaped double
// quote would end data-confirm early and cut the prompt short.
TEST_F(EpisodePages, TheDeletePromptNamesTheEpisode) {
    (void)create({{"title", "Tom & Jerry's \"Pilot\"", ""}});
    const std::string page = podcaster_.get("/").body;
    // In the page & becomes &amp;, the apostrophe &#39; and the straight quotes &#34;. The curly
    // quotes around the title belong to the prompt itself and stay as they are.
    EXPECT_NE(page.find("data-confirm=\"Delete the episode “Tom &amp; Jerry&#39;s "
                        "&#34;Pilot&#34;”? Its audio and image are removed too.\""),
              std::string::npos)
        << page;
}

// Sets the same number in the download, early download and bot columns and in the file size, then
// reads the words beside each. One takes the singular; two and zero take the plural.
TEST_F(EpisodePages, CountsAreWrittenForOneAndForMany) {
    const std::string id = create();
    TestDb db(server_.db_path());
    const std::string user = db.scalar("SELECT user_id FROM episodes").value_or("");
    // Download counts live in a database of their own, so the test opens both files.
    TestDb stats(server_.stats_db_path());
    // One row dated today falls inside the 90 days the page adds up. The loop below then changes
    // this row and inserts no more.
    stats.exec("INSERT INTO episode_downloads (episode_id, day, user_id, downloads, "
               "early_downloads, bot_hits) VALUES (" +
               id + ", date('now'), " + user + ", 1, 1, 1)");

    struct Case {
        std::int64_t count;
        std::vector<std::string> stats_texts;
        std::string size;
    };

    const std::vector<Case> cases = {
        {1,
         {"id=\"downloads-90\">1</span> download</li>",
          "id=\"bot-hits-90\">1</span> bot hit, not counted</li>",
          "id=\"early-90\">1</span> download before publication, not counted</li>",
          "1 download in 90 days"},
         "1 byte"},
        {2,
         {"id=\"downloads-90\">2</span> downloads</li>",
          "id=\"bot-hits-90\">2</span> bot hits, not counted</li>",
          "id=\"early-90\">2</span> downloads before publication, not counted</li>",
          "2 downloads in 90 days"},
         "2 bytes"},
        {0,
         {"id=\"downloads-90\">0</span> downloads</li>",
          "id=\"bot-hits-90\">0</span> bot hits, not counted</li>"},
         "0 bytes"},
    };
    for (const Case& c : cases) {
        const std::string n = std::to_string(c.count);
        SCOPED_TRACE(n);
        // No WHERE is needed, as there is one row. All three counters get the same number, and the
        // page is told apart by the id of each count.
        stats.exec("UPDATE episode_downloads SET downloads = " + n + ", early_downloads = " + n +
                   ", bot_hits = " + n);
        // Changes the recorded size alone; the audio file on disk is not touched.
        db.exec("UPDATE episodes SET audio_size = " + n);
        const std::string page = podcaster_.get("/stats").body;
        for (const std::string& text : c.stats_texts) {
            EXPECT_NE(page.find(text), std::string::npos) << text;
        }
        EXPECT_NE(podcaster_.get("/").body.find("title=\"File size\">" + c.size + "</span>"),
                  std::string::npos);
    }
}

// The settings section starts open for a show that has no title or slug yet, folds once these are
// saved, and opens again when an error is shown.
TEST_F(EpisodePages, TheEpisodesComeFirstAndTheSettingsFoldAwayOnceTheShowHasItsFeed) {
    (void)create();
    // First checks that the section exists, because a page without it would otherwise pass as
    // folded. The answer is whether its tag carries the open attribute.
    const auto settingsOpen = [this](const std::string& target) {
        const std::string page = podcaster_.get(target).body;
        EXPECT_NE(page.find("<details class=\"settings-fold\""), std::string::npos);
        return page.find("<details class=\"settings-fold\" open>") != std::string::npos;
    };
    EXPECT_TRUE(settingsOpen("/")) << "a new show starts at its settings";

    Multipart settings;
    settings.field("podcast_title", "Night Shift").field("podcast_slug", "night-shift");
    settings.file("podcast_image", "", "");
    const Response saved = podcaster_.post_multipart("/settings", settings);
    ASSERT_EQ(saved.status, 303) << saved;
    ASSERT_EQ(saved.header("Location"), "/?success=podcast+settings+saved");
    EXPECT_FALSE(settingsOpen("/?success=podcast+settings+saved"));
    // Another success message must not open the section either.
    EXPECT_FALSE(settingsOpen("/?success=episode+created"));
    EXPECT_TRUE(settingsOpen("/?error=slug+already+taken")) << "a refusal opens them at once";
    // The episodes come first, the settings below them.
    const std::string page = podcaster_.get("/").body;
    // A heading that is not found gives npos, the largest possible position, so a page without the
    // episodes heading fails here.
    EXPECT_LT(page.find("id=\"episodes-heading\""), page.find("id=\"settings-heading\""));
    // Folded, the settings are all still there for whoever opens them.
    EXPECT_NE(page.find("id=\"podcast_slug\" name=\"podcast_slug\" class=\"nb-input blue\" "
                        "value=\"night-shift\""),
              std::string::npos);
    // Shows that the list really holds the episode and not just its heading.
    EXPECT_NE(page.find("<h3 class=\"ep-title\">Pilot</h3>"), std::string::npos);
}

// The navigation of `page` with the current page's mark taken out.
[[nodiscard]] std::string navigationOf(const std::string& page) {
    // When the start is missing, the second search begins at npos and finds nothing as well, so
    // one check covers both. An empty result means that the page has no complete navigation.
    const std::size_t start = page.find("<nav class=\"nb-navbar\"");
    const std::size_t end = page.find("</nav>", start);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    // The pattern also takes the quote that closes the class attribute, so the replacement puts
    // one back: class="link active" aria-current="page" becomes class="link".
    static const std::regex mark(R"re( active"( aria-current="page")?)re");
    return std::regex_replace(page.substr(start, end - start), mark, "\"");
}

// Takes the dashboard's navigation as the model and compares every other page with it, once the
// mark of the current page is removed.
TEST_F(EpisodePages, EverySignedInPageHasTheSameNavigation) {
    Multipart settings;
    settings.field("podcast_title", "Night Shift").field("podcast_slug", "night-shift");
    settings.file("podcast_image", "", "");
    ASSERT_EQ(podcaster_.post_multipart("/settings", settings).status, 303);
    const std::string id = create();

    const std::string expected = navigationOf(podcaster_.get("/").body);
    // Must pass before the comparisons mean anything: if the dashboard had no navigation, empty
    // text would equal empty text on the other pages. It also shows that the saved podcast title
    // is used as the brand.
    ASSERT_NE(expected.find("class=\"nb-navbar-brand\">Night Shift</a>"), std::string::npos)
        << expected;
    for (const char* target :
         {"href=\"/\"", "href=\"/stats\"", "href=\"/account\"", "href=\"/signout\""}) {
        EXPECT_NE(expected.find(target), std::string::npos) << target;
    }

    struct Case {
        std::string page;
        // A function and not an address, because some of these pages are reached by GET and others
        // are the answer to a refused POST. The lambdas refer to `id` and the fixture, so they
        // must run inside this test.
        std::function<Response()> fetch;
    };

    const std::vector<Case> cases = {
        {"the dashboard's second page",
         [&] {
             return podcaster_.get("/?page=2");
         }},
        {"a new episode",
         [&] {
             return podcaster_.get("/episodes/new");
         }},
        {"an episode's edit page",
         [&] {
             return podcaster_.get("/episodes/edit?id=" + id);
         }},
        {"a refused new episode",
         [&] {
             return podcaster_.post_multipart("/episodes/new", episodeForm({{"title", "", ""}}));
         }},
        {"a refused edit",
         [&] {
             return podcaster_.post_multipart("/episodes/edit?id=" + id,
                                              episodeForm({{"title", "", ""}}));
         }},
        {"the statistics",
         [&] {
             return podcaster_.get("/stats");
         }},
        {"the statistics' second page",
         [&] {
             return podcaster_.get("/stats?page=2");
         }},
        {"the account",
         [&] {
             return podcaster_.get("/account");
         }},
        {"a refused account change",
         [&] {
             // The empty email makes the server refuse the change, and the answer is the account
             // page with its error.
             return podcaster_.post_form("/account/email", {{"email", ""}});
         }},
        {"the import",
         [&] {
             return podcaster_.get("/import");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const Response answer = c.fetch();
        // A form that was accepted by mistake would redirect, and its answer would not be the page
        // meant here, so the status is settled first.
        ASSERT_EQ(answer.status, 200) << answer;
        EXPECT_EQ(navigationOf(answer.body), expected);
    }
}

} // namespace
} // namespace itest

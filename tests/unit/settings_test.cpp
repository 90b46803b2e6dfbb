// Podcast settings: the slug rule, the cover's file name, and the saves that
// must leave the stored cover whole when copying or saving fails.
#include "handler/settings.hpp"

#include "../samples/media_samples.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using support::currentUmask;
using support::modeOf;
using support::readFile;
using support::writeFile;
using support::WriteLock;

TEST(SlugRule, AcceptsOnlyLowerCaseGroupsJoinedBySingleHyphens) {
    struct Case {
        std::string slug;
        bool allowed;
    };

    const std::vector<Case> cases = {
        {"my-show-2", true},
        {"a", true},
        {"2026", true},
        {"a-b-c", true},
        {"My-Show", false},  // upper case
        {"my--show", false}, // empty group
        {"-show", false},    // leading hyphen
        {"show-", false},    // trailing hyphen
        {"", false},
        {"a_b", false},
        {"my show", false},
        {"caf\xC3\xA9", false},            // non-ASCII letter
        {std::string("ab\0cd", 5), false}, // NUL inside: the whole text must match
        {"show\n", false},                 // '$' must not match before a newline
        {"../etc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(handler::SlugAllowed(c.slug), c.allowed);
    }
}

TEST(CoverName, KeepsTheExtensionsLettersAndDigitsAndNothingElse) {
    struct Case {
        std::string client_name;
        std::string extension;
    };

    const std::vector<Case> cases = {
        {"cover.JPG", ".JPG"}, // case kept
        {"cover.png", ".png"},
        {"cover", ".png"},       // no dot
        {"cover.", ".png"},      // nothing after the dot
        {"x.tar.gz", ".gz"},     // the last dot
        {"evil.p%68p", ".p68p"}, // punctuation dropped
        {"a./../../x", ".png"},  // the last element has no dot
        {"dir/sub/c.webp", ".webp"},
        {"c:\\dir\\c.png", ".png"},        // a Windows path
        {"c:\\dir.d\\cover", ".png"},      // a dot only in a directory name
        {"photo.j\xC3\xA9pg", ".jpg"},     // non-ASCII dropped
        {std::string("a.\0sh", 5), ".sh"}, // NUL dropped
        {"a./", ".png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client_name);
        EXPECT_EQ(handler::CoverExtension(c.client_name), c.extension);
    }
}

TEST(CoverName, IsOneFileNamePerUserThatNeverLeavesImages) {
    EXPECT_EQ(handler::CoverFileName(7, "cover.JPG"), "podcast7.JPG");
    EXPECT_EQ(handler::CoverFileName(71, "cover"), "podcast71.png");
    // Users 1 and 17 must not meet in "podcast17.png" whatever they upload.
    EXPECT_NE(handler::CoverFileName(1, "x.7png"), handler::CoverFileName(17, "x.png"));

    for (std::string_view name : {"a./../../x", "../../../etc/passwd", "..", "a/..", "\\..\\x.y"}) {
        SCOPED_TRACE(name);
        const std::string file = handler::CoverFileName(3, name);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find('\\'), std::string::npos);
        EXPECT_EQ(file.find(".."), std::string::npos);
        EXPECT_TRUE(file.starts_with("podcast3."));
    }

    // A name that could not be created at all is cut to fit.
    const std::string file =
        handler::CoverFileName(9223372036854775807, "a." + std::string(400, 'x'));
    EXPECT_LE(file.size(), 255U);
}

// ---------------------------------------------------------------------------
// Saves whose copy or database write fails.

constexpr std::string_view kBoundary = "SettingsBoundary";

std::string
settingsForm(std::string_view title, std::string_view filename, std::string_view cover) {
    std::string body;
    auto part = [&](std::string_view disposition, std::string_view content) {
        body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " +
                std::string(disposition) + "\r\n\r\n" + std::string(content) + "\r\n";
    };
    part("name=\"podcast_title\"", title);
    part("name=\"podcast_slug\"", "");
    part("name=\"podcast_author\"", "");
    part("name=\"podcast_image\"; filename=\"" + std::string(filename) + "\"", cover);
    body += "--" + std::string(kBoundary) + "--\r\n";
    return body;
}

class SettingsSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("settings_test_");
        root_ = dir_ / "uploads";
        auto store = store::Store::New((dir_ / "test.db").string(), support::kShortBusyTimeout);
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
        auto id = store_->CreateUser("podcaster@example.com", "hash");
        ASSERT_TRUE(id);
        user_id_ = *id;
        handler_ = std::make_unique<handler::SettingsHandler>(*store_, root_);
    }

    void TearDown() override {
        handler_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    // A user whose stored cover is `path` with the bytes "old cover".
    void storeCover(const std::string& path) {
        fs::create_directories(root_ / "images");
        writeFile(root_ / path, "old cover");
        ASSERT_TRUE(store_->UpdateUserPodcast(user_id_, "Old Title", "", path, ""));
    }

    // A POST of the settings form. `before` runs after the form was parsed
    // (spooling the cover to disk) and before the handler sees the request.
    http::ResponseRecorder save(std::string_view filename,
                                std::string_view cover,
                                const std::function<void(http::Request&)>& before = {}) {
        return post(settingsForm("New Title", filename, cover), [&before](http::Request& r) {
            r.multipart_limits.max_memory_file_part = 4; // every cover is spooled
            if (before) {
                EXPECT_TRUE(r.parse_multipart(10485760));
                before(r);
            }
        });
    }

    // The settings form's body POSTed; `prepare` sees the request first.
    http::ResponseRecorder post(std::string text,
                                const std::function<void(http::Request&)>& prepare = {}) {
        http::StringBody body(std::move(text));
        http::Request r;
        r.method = "POST";
        r.target = r.path = "/settings";
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
        r.body = &body;
        r.user_id = user_id_;
        r.multipart_limits.spool_dir = dir_ / "spool";
        if (prepare) {
            prepare(r);
        }
        http::ResponseRecorder w;
        handler_->ServeSettings(w, r);
        return w;
    }

    // A POST of the settings form with these text fields and no cover.
    http::ResponseRecorder
    saveFields(const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string text;
        for (const auto& [name, value] : fields) {
            text += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                    name + "\"\r\n\r\n" + value + "\r\n";
        }
        text += "--" + std::string(kBoundary) + "--\r\n";
        return post(std::move(text));
    }

    [[nodiscard]] store::User user() {
        auto user = store_->GetUser(user_id_);
        EXPECT_TRUE(user);
        return user.value_or(store::User{});
    }

    // Everything in "images" but the given names: no temporary file may stay.
    [[nodiscard]] std::vector<std::string> imagesExcept(std::vector<std::string> expected) {
        std::vector<std::string> extra;
        for (const auto& entry : fs::directory_iterator(root_ / "images")) {
            std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
                extra.push_back(name);
            }
        }
        return extra;
    }

    fs::path dir_;
    fs::path root_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<handler::SettingsHandler> handler_;
    std::int64_t user_id_ = 0;
};

TEST_F(SettingsSaveTest, ACoverIsStoredWholeWithTheUsualModes) {
    const std::string cover = samples::PngWith(std::string(100000, 'c'));
    const http::ResponseRecorder w = save("cover.JPG", cover);
    EXPECT_EQ(w.code(), 303);
    EXPECT_EQ(w.sent_header().get("Location"), "/?success=podcast+settings+saved");

    const std::string path = "images/podcast" + std::to_string(user_id_) + ".JPG";
    EXPECT_EQ(user().PodcastImage, path);
    EXPECT_EQ(user().PodcastTitle, "New Title");
    EXPECT_EQ(readFile(root_ / path), cover);
    EXPECT_EQ(modeOf(root_ / path), 0666 & ~currentUmask());
    EXPECT_EQ(modeOf(root_ / "images"), 0755 & ~currentUmask());
    EXPECT_EQ(modeOf(root_), 0755 & ~currentUmask());
    EXPECT_TRUE(imagesExcept({"podcast" + std::to_string(user_id_) + ".JPG"}).empty());
}

TEST_F(SettingsSaveTest, AFailedCopyLeavesEverythingAsItWas) {
    // The same name and another one: neither the row nor the old file may change.
    for (std::string_view filename : {"cover.png", "cover.gif"}) {
        SCOPED_TRACE(filename);
        const std::string old_path = "images/podcast" + std::to_string(user_id_) + ".png";
        storeCover(old_path);
        const std::string cover = samples::PngWith("new cover bytes");
        const http::ResponseRecorder w = save(filename, cover, [](http::Request& r) {
            // The spooled upload loses bytes before it can be stored (its
            // header, all the image check reads, stays).
            ASSERT_EQ(::ftruncate(r.multipart_form()->files.front().second.spool_fd(), 24), 0);
        });
        EXPECT_EQ(w.sent_header().get("Location"), "/?error=internal+error");
        EXPECT_EQ(user().PodcastImage, old_path);
        EXPECT_EQ(user().PodcastTitle, "Old Title");
        EXPECT_EQ(readFile(root_ / old_path), "old cover");
        EXPECT_TRUE(imagesExcept({"podcast" + std::to_string(user_id_) + ".png"}).empty());
    }
}

TEST_F(SettingsSaveTest, AFailedSaveKeepsTheOldCoverAndLeavesNoNewFile) {
    struct Case {
        std::string filename;
        std::string stored_name; // the user's cover before the save
    };

    const std::string id = std::to_string(user_id_);
    const std::vector<Case> cases = {
        {"cover.png", "podcast" + id + ".png"}, // the new cover would replace these bytes
        {"cover.JPG", "podcast" + id + ".png"}, // the new cover gets a name of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        storeCover("images/" + c.stored_name);
        http::ResponseRecorder w;
        {
            WriteLock lock(dir_ / "test.db");
            w = save(c.filename, samples::PngWith("new cover bytes"));
        }
        EXPECT_EQ(w.code(), 503);
        EXPECT_EQ(w.body, "service unavailable, try again\n");
        EXPECT_EQ(user().PodcastImage, "images/" + c.stored_name);
        EXPECT_EQ(readFile(root_ / "images" / c.stored_name), "old cover");
        EXPECT_TRUE(imagesExcept({c.stored_name}).empty());
    }
}

TEST_F(SettingsSaveTest, ACoverThatCannotBeCreatedIsReportedAndNothingIsSaved) {
    fs::create_directories(root_);
    writeFile(root_ / "images", "a file where the directory should be");
    const http::ResponseRecorder w = save("cover.png", samples::PngWith("new cover bytes"));
    EXPECT_EQ(w.sent_header().get("Location"), "/?error=internal+error");
    EXPECT_EQ(user().PodcastImage, "");
    EXPECT_EQ(user().PodcastTitle, "");
}

TEST_F(SettingsSaveTest, ReplacingTheCoverRemovesTheOldFileOnlyWhenItsNameChanged) {
    const std::string id = std::to_string(user_id_);
    storeCover("images/podcast" + id + ".png");

    EXPECT_EQ(save("again.png", samples::PngWith("second")).sent_header().get("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(readFile(root_ / "images" / ("podcast" + id + ".png")), samples::PngWith("second"));

    EXPECT_EQ(save("third.JPG", samples::PngWith("third")).sent_header().get("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(user().PodcastImage, "images/podcast" + id + ".JPG");
    EXPECT_FALSE(fs::exists(root_ / "images" / ("podcast" + id + ".png")));
    EXPECT_TRUE(imagesExcept({"podcast" + id + ".JPG"}).empty());
}

TEST_F(SettingsSaveTest, AStoredPathOutsideTheUploadTreeIsNeverRemoved) {
    writeFile(dir_ / "outside.png", "not ours");
    ASSERT_TRUE(store_->UpdateUserPodcast(user_id_, "", "", "../outside.png", ""));
    EXPECT_EQ(save("cover.png", samples::PngWith("new")).sent_header().get("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(readFile(dir_ / "outside.png"), "not ours");
}

} // namespace

namespace {

http::MultipartForm formWith(std::vector<std::pair<std::string, std::string>> values) {
    http::MultipartForm form;
    form.values = std::move(values);
    return form;
}

// Typed text over its cap is refused by name before anything is written.
TEST_F(SettingsSaveTest, OverlongTextsAreRefusedByNameAndNothingIsSaved) {
    struct Case {
        std::string field;
        std::string value;
        std::string location;
    };

    const std::vector<Case> cases = {
        {"podcast_title",
         std::string(1001, 't'),
         "/?error=podcast+title+must+be+at+most+1000+characters"},
        {"podcast_slug", std::string(4097, 's'), "/?error=slug+must+be+at+most+4+KiB"},
        {"podcast_author", std::string(4097, 'a'), "/?error=author+must+be+at+most+4+KiB"},
        {"podcast_description",
         std::string(65537, 'd'),
         "/?error=description+must+be+at+most+64+KiB"},
        {"podcast_owner_email",
         std::string(250, 'o') + "@ex.org",
         "/?error=owner+e-mail+must+be+at+most+254+bytes"},
        {"podcast_copyright", std::string(4097, 'c'), "/?error=copyright+must+be+at+most+4+KiB"},
    };
    for (const Case& c : cases) {
        const http::ResponseRecorder w =
            saveFields({{c.field, c.value}, {"podcast_author", "Ada"}});
        EXPECT_EQ(w.code(), 303) << c.field;
        EXPECT_EQ(w.sent_header().get("Location"), c.location) << c.field;
    }
    const store::User stored = user();
    EXPECT_EQ(stored.PodcastAuthor, "");
    EXPECT_EQ(stored.Details.Description, "");

    // At the caps everything is saved.
    const http::ResponseRecorder w =
        saveFields({{"podcast_title", std::string(1000, 't')},
                    {"podcast_description", std::string(65536, 'd')},
                    {"podcast_owner_email", std::string(247, 'o') + "@ex.org"}});
    EXPECT_EQ(w.sent_header().get("Location"), "/?success=podcast+settings+saved");
    EXPECT_EQ(user().Details.Description.size(), 65536U);
}

// A text stored before the caps may be sent back unchanged with the form.
TEST_F(SettingsSaveTest, AnOverlongTextStoredBeforeMaySendBackUnchanged) {
    const std::string long_title(1500, 'o');
    ASSERT_TRUE(store_->UpdateUserPodcast(user_id_, long_title, "", "", ""));
    const http::ResponseRecorder w =
        saveFields({{"podcast_title", long_title}, {"podcast_author", "Ada"}});
    EXPECT_EQ(w.sent_header().get("Location"), "/?success=podcast+settings+saved");
    EXPECT_EQ(user().PodcastAuthor, "Ada");
}

// Texts grow the database, whose disk keeps the same room free as uploads.
TEST_F(SettingsSaveTest, ASaveOnADiskDownToItsKeptRoomIs507AndChangesNothing) {
    handler_ = std::make_unique<handler::SettingsHandler>(
        *store_, root_, "", handler::DiskReserve(dir_ / "test.db", [](const fs::path&) {
            return std::optional(handler::FileSystemRoom{.size = 1ULL << 30, .available = 1024});
        }));
    const http::ResponseRecorder w =
        saveFields({{"podcast_title", "New"}, {"podcast_description", std::string(5000, 'd')}});
    EXPECT_EQ(w.code(), 507);
    EXPECT_EQ(w.body, "Not enough disk space to save the changes.\n");
    EXPECT_EQ(user().PodcastTitle, "");
    EXPECT_EQ(user().Details.Description, "");
}

TEST(PodcastDetailsForm, FieldsAreTrimmedKeptWhenLeftOutAndClearedWhenSentEmpty) {
    const store::PodcastDetails stored{.Description = "Old",
                                       .Language = "de",
                                       .Category = "Arts",
                                       .Subcategory = "Books",
                                       .Explicit = true,
                                       .OwnerEmail = "old@example.org",
                                       .Type = "serial",
                                       .Copyright = "© Old",
                                       .TimeZone = "Europe/Berlin"};
    // Nothing sent: everything stays.
    auto kept = handler::ReadPodcastDetails(formWith({}), stored);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Description, "Old");
    EXPECT_EQ(kept->Subcategory, "Books");
    EXPECT_TRUE(kept->Explicit);

    auto changed = handler::ReadPodcastDetails(
        formWith({{"podcast_description", "  Line one\r\nline two \n"},
                  {"podcast_language", "pt-br"},
                  {"podcast_category", "Health & Fitness/Mental Health"},
                  {"podcast_explicit", "no"},
                  {"podcast_owner_email", " ann@example.org "},
                  {"podcast_type", "episodic"},
                  {"podcast_copyright", ""}}),
        stored);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(changed->Description, "Line one\r\nline two");
    EXPECT_EQ(changed->Language, "pt-br");
    EXPECT_EQ(changed->Category, "Health & Fitness");
    EXPECT_EQ(changed->Subcategory, "Mental Health");
    EXPECT_FALSE(changed->Explicit);
    EXPECT_EQ(changed->OwnerEmail, "ann@example.org");
    EXPECT_EQ(changed->Type, "episodic");
    EXPECT_EQ(changed->Copyright, "");

    auto cleared = handler::ReadPodcastDetails(formWith({{"podcast_category", ""}}), stored);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->Category, "");
    EXPECT_EQ(cleared->Subcategory, "");
}

TEST(PodcastDetailsForm, ValuesOutsideTheChoicesAreRefusedByName) {
    struct Case {
        std::string field;
        std::string value;
        std::string refusal;
    };

    const std::vector<Case> cases = {
        {"podcast_language", "xx-yy", "/?error=unknown+language"},
        {"podcast_category", "Arts/Mental Health", "/?error=unknown+category"},
        {"podcast_category", "Underwater Basket Weaving", "/?error=unknown+category"},
        {"podcast_explicit", "maybe", "/?error=explicit+must+be+yes+or+no"},
        {"podcast_owner_email", "not an address", "/?error=owner+e-mail+is+not+an+e-mail+address"},
        {"podcast_type", "weekly", "/?error=show+type+must+be+episodic+or+serial"},
    };
    for (const Case& c : cases) {
        auto read = handler::ReadPodcastDetails(formWith({{c.field, c.value}}), {});
        ASSERT_FALSE(read.has_value()) << c.field << "=" << c.value;
        EXPECT_EQ(read.error(), c.refusal);
    }
}

} // namespace

// The four pages as a browser receives them: frame, forms, texts and escaping.
#include "handler/render.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using handler::PageData;

constexpr std::int64_t kJuly8 = 1783503000; // 2026-07-08 09:30:00 UTC
constexpr std::string_view kNastyTitle = "&'\"<+>";
constexpr std::string_view kNastyEscaped = "&amp;&#39;&#34;&lt;&#43;&gt;";

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = handler::Templates::Parse();
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        templates_.emplace(std::move(*parsed));
    }

    std::string render(std::string_view page, const PageData& data) {
        http::ResponseRecorder w;
        templates_->Render(w, page, data);
        EXPECT_EQ(w.code(), 200);
        EXPECT_EQ(w.sent_header().get("Content-Type"), "text/html; charset=utf-8");
        return w.body;
    }

    std::optional<handler::Templates> templates_;
};

std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Checks that the pieces appear in this order.
void expectInOrder(const std::string& body, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        std::size_t found = body.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
        at = found + piece.size();
    }
}

// The text of every element with these exact classes.
std::vector<std::string> blocksWithClass(const std::string& body, const std::string& classes) {
    std::regex pattern("<div class=\"" + classes + "\">([^<]*)</div>");
    std::vector<std::string> texts;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern);
         it != std::sregex_iterator();
         ++it) {
        texts.push_back((*it)[1].str());
    }
    return texts;
}

std::string navItem(std::string_view href, std::string_view text, std::string_view extra = "") {
    return "<li class=\"nb-navbar-item\" role=\"none\"><a href=\"" + std::string(href) +
           "\" class=\"nb-navbar-link" + std::string(extra) + "\" role=\"menuitem\"" +
           (extra.empty() ? "" : " aria-current=\"page\"") + ">" + std::string(text) + "</a></li>";
}

handler::epView episode(std::int64_t id, std::string title, std::string audio, std::string image) {
    handler::epView view;
    view.ID = id;
    view.Title = std::move(title);
    view.AudioPath = std::move(audio);
    view.ImageURL = std::move(image);
    view.PublishedAt = store::Utc(kJuly8);
    return view;
}

handler::DashboardView dashboardView() {
    handler::DashboardView view;
    view.PodcastTitle = "Echomill";
    view.RSSURL = "http://localhost:8080/rss/";
    return view;
}

TEST_F(Pages, ShareTheFrame) {
    struct Case {
        std::string page;
        PageData data;
        std::string title;
        std::string sheet;
        std::string brand;
        std::vector<std::string> nav;
    };

    handler::EpisodeFormView editing;
    editing.Editing = true;
    std::vector<Case> cases;
    cases.push_back(
        {"signin", PageData(), "Sign In", "auth", "Echomill", {navItem("/signup", "Sign Up")}});
    cases.push_back(
        {"signup", PageData(), "Sign Up", "auth", "Echomill", {navItem("/signin", "Sign In")}});
    cases.push_back({"dashboard",
                     handler::DashboardData(dashboardView()),
                     "Dashboard",
                     "dashboard",
                     "Echomill",
                     {navItem("/", "Dashboard", " active"),
                      navItem("/stats", "Statistics"),
                      navItem("/signout", "Sign Out")}});
    cases.push_back({"episode_form",
                     handler::EpisodeFormData({}),
                     "New Episode",
                     "episode",
                     "Echomill",
                     {navItem("/", "Dashboard"), navItem("/signout", "Sign Out")}});
    cases.push_back({"episode_form",
                     handler::EpisodeFormData(editing),
                     "Edit Episode",
                     "episode",
                     "Echomill",
                     {navItem("/", "Dashboard"), navItem("/signout", "Sign Out")}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + " " + c.title);
        std::string body = render(c.page, c.data);
        EXPECT_TRUE(body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        std::vector<std::string> pieces = {
            "<meta charset=\"UTF-8\">",
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
            "<title>Echomill \xE2\x80\x94 " + c.title + "</title>",
            "<link rel=\"stylesheet\" "
            "href=\"https://cdn.jsdelivr.net/npm/neobrutalismcss@latest/dist/index.min.css\">",
            "<link rel=\"stylesheet\" href=\"/static/" + c.sheet + ".css\">",
            "</head>",
            "<nav class=\"nb-navbar\" role=\"navigation\" aria-label=\"Main navigation\">",
            "<a href=\"/\" class=\"nb-navbar-brand\" aria-label=\"Go to homepage\">" + c.brand +
                "</a>",
            "<ul class=\"nb-navbar-nav\" role=\"menubar\">",
        };
        pieces.insert(pieces.end(), c.nav.begin(), c.nav.end());
        pieces.insert(pieces.end(), {"</ul>", "</nav>", "<div class=\"container\">", "</html>"});
        expectInOrder(body, pieces);
        EXPECT_EQ(count(body, "<link rel=\"stylesheet\""), 2u);
        EXPECT_EQ(count(body, "class=\"nb-navbar-item\""), c.nav.size());
        EXPECT_FALSE(contains(body, "{{")) << "unrendered tag";
    }
}

TEST_F(Pages, AccountPagesHoldTheirForm) {
    struct Case {
        std::string page;
        std::string heading;
        std::string paragraph;
        std::string action;
        std::string button;
    };

    const std::vector<Case> cases = {
        {"signin", "Sign In", "Sign in to manage your podcast episodes.", "/signin", "Sign In"},
        {"signup",
         "Create Your Account",
         "Set up your Echomill account to start managing your podcast.",
         "/signup",
         "Sign Up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::string body = render(c.page, PageData());
        expectInOrder(
            body,
            {
                "<div class=\"container\">",
                "<h2>" + c.heading + "</h2>",
                "<p>" + c.paragraph + "</p>",
                "<form method=\"post\" action=\"" + c.action +
                    "\" enctype=\"application/x-www-form-urlencoded\">",
                "<div class=\"nb-form-group\">",
                "<label for=\"email\">Email</label>",
                "<input type=\"email\" id=\"email\" name=\"email\" class=\"nb-input blue\" "
                "required autofocus>",
                "<div class=\"nb-form-group\">",
                "<label for=\"password\">Password</label>",
                "<input type=\"password\" id=\"password\" name=\"password\" "
                "class=\"nb-input blue\" required>",
                "<div class=\"form-actions\">",
                "<button type=\"submit\" class=\"nb-button blue\">" + c.button + "</button>",
                "</form>",
            });
        EXPECT_FALSE(contains(body, "value=")) << "inputs never carry a value";
        EXPECT_FALSE(contains(body, "<script")) << "account pages need no script";
    }
}

TEST_F(Pages, AccountPagesShowTheFlashOnlyWithAnError) {
    for (const char* page : {"signin", "signup"}) {
        SCOPED_TRACE(page);
        for (const PageData& none : {PageData(), handler::ErrorData("")}) {
            std::string body = render(page, none);
            EXPECT_FALSE(contains(body, "flash")) << body;
        }

        std::string body = render(page, handler::ErrorData("Invalid email or password."));
        EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
                  std::vector<std::string>{"Invalid email or password."});
        expectInOrder(body, {"<div class=\"container\">", "flash flash-error", "<h2>"});

        body = render(page, handler::ErrorData(kNastyTitle));
        EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
                  std::vector<std::string>{std::string(kNastyEscaped)});
    }
}

TEST_F(Pages, DashboardWithoutEpisodesShowsTheEmptyCard) {
    std::string body = render("dashboard", handler::DashboardData(dashboardView()));
    expectInOrder(body,
                  {
                      "<h2>Episodes</h2>",
                      "<div class=\"new-ep-row\">",
                      "<a href=\"/episodes/new\" class=\"nb-button blue\">+ New Episode</a>",
                      "<div class=\"nb-card\">",
                      "<div class=\"nb-card-content\">",
                      "<h4 class=\"nb-card-title\">No episodes yet</h4>",
                      "<p class=\"nb-card-text\">Create your first episode to get started.</p>",
                  });
    EXPECT_FALSE(contains(body, "All Episodes"));
    EXPECT_FALSE(contains(body, "nb-table"));
    EXPECT_FALSE(contains(body, "podcast-img-preview")) << "no image, no preview";
    // A new account: the feed address ends in "/rss/".
    EXPECT_TRUE(
        contains(body, "<span id=\"rss-url-src\" hidden>http://localhost:8080/rss/</span>"));
}

TEST_F(Pages, DashboardListsEpisodesInOrder) {
    handler::DashboardView view = dashboardView();
    view.PodcastImageURL = "/uploads/images/cover.png";
    view.Episodes.push_back(episode(42, "With everything", "audio/a.mp3", "/uploads/images/e.png"));
    view.Episodes.push_back(episode(7, "No audio", "", "/uploads/images/cover.png"));
    view.Episodes.push_back(episode(3, "No image", "audio/c.mp3", ""));
    std::string body = render("dashboard", handler::DashboardData(view));

    EXPECT_FALSE(contains(body, "No episodes yet"));
    const std::string dash = "\xE2\x80\x94";
    const std::string check = "\xE2\x9C\x93";
    auto row = [&](std::string id, std::string title, std::string image, std::string audio) {
        return std::vector<std::string>{
            "<tr>",
            "<td>" + title + "</td>",
            "<td>" + image + "</td>",
            "<td>Jul 8, 2026</td>",
            "<td>" + audio + "</td>",
            "<div class=\"episode-actions\">",
            "<a href=\"/episodes/edit?id=" + id + "\" class=\"nb-button default\">Edit</a>",
            "<form method=\"post\" action=\"/episodes/delete?id=" + id +
                "\" onsubmit=\"return confirm('Delete this episode?')\">",
            "<button type=\"submit\" class=\"nb-button orange\">Delete</button>",
            "</tr>",
        };
    };
    std::vector<std::string> pieces = {
        "<div class=\"nb-table-container\">",
        "<div class=\"nb-table-header\">All Episodes (3)</div>",
        "<table class=\"nb-table\">",
        "<th>Title</th>",
        "<th>Image</th>",
        "<th>Published</th>",
        "<th>Audio</th>",
        "<th>Actions</th>",
    };
    for (auto part : {row("42",
                          "With everything",
                          "<img src=\"/uploads/images/e.png\" alt=\"\" class=\"ep-thumb\">",
                          check),
                      row("7",
                          "No audio",
                          "<img src=\"/uploads/images/cover.png\" alt=\"\" class=\"ep-thumb\">",
                          dash),
                      row("3", "No image", dash, check)}) {
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    pieces.push_back("</table>");
    expectInOrder(body, pieces);
    expectInOrder(body,
                  {"</form>",
                   "<div class=\"podcast-img-preview\">",
                   "<img src=\"/uploads/images/cover.png\" alt=\"Podcast image\">",
                   "</section>"});
}

TEST_F(Pages, DashboardHoldsSettingsFeedCardAndScriptInOrder) {
    handler::DashboardView view = dashboardView();
    view.PodcastTitle = "My Show";
    view.PodcastSlug = "my-show";
    view.PodcastAuthor = "Ann";
    view.RSSURL = "http://localhost:8080/rss/my-show";
    std::string body = render("dashboard", handler::DashboardData(view));
    expectInOrder(
        body,
        {
            "<div class=\"container\">",
            "<div id=\"flash-error\" class=\"flash flash-error hidden\"></div>",
            "<div id=\"flash-success\" class=\"flash flash-success hidden\"></div>",
            "<section class=\"settings-section\">",
            "<h2>Podcast Settings</h2>",
            "<form method=\"post\" action=\"/settings\" enctype=\"multipart/form-data\">",
            "<div class=\"settings-form\">",
            "<div class=\"form-group form-flex-1\">",
            "<label for=\"podcast_title\">Podcast Title</label>",
            "<input type=\"text\" id=\"podcast_title\" name=\"podcast_title\" class=\"nb-input "
            "blue\" "
            "value=\"My Show\">",
            "<div class=\"form-group form-flex-slug\">",
            "<label for=\"podcast_slug\">URL Slug</label>",
            "<input type=\"text\" id=\"podcast_slug\" name=\"podcast_slug\" class=\"nb-input "
            "blue\" "
            "value=\"my-show\" placeholder=\"my-podcast\">",
            "<div class=\"form-group form-flex-1\">",
            "<label for=\"podcast_author\">Author</label>",
            "<input type=\"text\" id=\"podcast_author\" name=\"podcast_author\" class=\"nb-input "
            "blue\" "
            "value=\"Ann\" placeholder=\"Podcast Host\">",
            "<div class=\"form-group\">",
            "<label for=\"podcast_image\">Podcast Image</label>",
            "<div class=\"file-upload\">",
            "<input type=\"file\" id=\"podcast_image\" name=\"podcast_image\" accept=\"image/*\" "
            "onchange=\"updateFileName(this)\">",
            "<label for=\"podcast_image\" class=\"nb-button blue file-label\">Choose Image</label>",
            "<span class=\"file-name\" id=\"podcast_image_name\"></span>",
            "<div class=\"form-group\">",
            "<button type=\"submit\" class=\"nb-button green\">Save</button>",
            "</form>",
            "</section>",
            "<div class=\"nb-card rss-card\">",
            "<div class=\"nb-card-content\">",
            "<h4 class=\"nb-card-title\">RSS Feed</h4>",
            "<p class=\"nb-card-text\">",
            "<code id=\"rss-url\"></code>",
            "<span id=\"rss-url-src\" hidden>http://localhost:8080/rss/my-show</span>",
            "<button type=\"button\" class=\"nb-button default\" "
            "onclick=\"copyRSS(this)\">Copy</button>",
            "<script>",
            "</script>",
            "<h2>Episodes</h2>",
        });

    std::string script = body.substr(body.find("<script>"));
    script = script.substr(0, script.find("</script>"));
    for (const char* needle : {"function updateFileName(input)",
                               "input.id + '_name'",
                               "new URLSearchParams(window.location.search)",
                               "replace(/\\+/g, ' ')",
                               "replace(/%20/g, ' ')",
                               "classList.remove('hidden')",
                               "history.replaceState(null, '', window.location.pathname)",
                               "getElementById('rss-url-src').textContent",
                               "function copyRSS(button)",
                               "navigator.clipboard.writeText(",
                               "'Copied!'",
                               "1500"}) {
        EXPECT_TRUE(contains(script, needle)) << needle;
    }
    EXPECT_FALSE(contains(script, "innerHTML"));
}

TEST_F(Pages, DashboardEscapesEveryInsertion) {
    const std::string nasty(kNastyTitle);
    const std::string escaped(kNastyEscaped);
    handler::DashboardView view = dashboardView();
    view.PodcastTitle = nasty;
    view.PodcastSlug = nasty;
    view.PodcastAuthor = nasty;
    view.RSSURL = "http://localhost:8080/rss/" + nasty;
    view.PodcastImageURL = "/uploads/images/a'b\"c<d>.png";
    view.Episodes.push_back(episode(1, nasty, "audio/a.mp3", "/uploads/images/x y.png"));
    std::string body = render("dashboard", handler::DashboardData(view));

    // Element text and attribute values alike.
    EXPECT_TRUE(contains(body, "aria-label=\"Go to homepage\">" + escaped + "</a>"));
    EXPECT_TRUE(
        contains(body, "name=\"podcast_title\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(
        contains(body, "name=\"podcast_slug\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(contains(
        body, "name=\"podcast_author\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(contains(body, "<td>" + escaped + "</td>"));
    EXPECT_TRUE(contains(body, "hidden>http://localhost:8080/rss/" + escaped + "</span>"));
    // Trusted URLs: percent-encoded, then attribute-escaped.
    EXPECT_TRUE(contains(
        body, "<img src=\"/uploads/images/a&#39;b%22c%3Cd%3E.png\" alt=\"Podcast image\">"));
    EXPECT_TRUE(
        contains(body, "<img src=\"/uploads/images/x%20y.png\" alt=\"\" class=\"ep-thumb\">"));
    EXPECT_FALSE(contains(body, nasty));
}

TEST_F(Pages, EpisodeFormNewAndEdit) {
    store::Episode stored;
    stored.ID = 12;
    stored.Title = "Pilot";
    stored.Description = "First words";
    stored.AudioPath = "audio/pilot.mp3";

    struct Case {
        std::string name;
        handler::EpisodeFormView view;
        std::string heading;
        std::string title_value;
        std::string description;
        std::string audio_note; // empty: no note at all
        std::string image_note;
        std::string published_at;
        std::string button;
    };

    std::vector<Case> cases;
    cases.push_back({"new", {}, "New Episode", "", "", "", "", "", "Create Episode"});
    handler::EpisodeFormView new_with_episode;
    new_with_episode.Episode = stored; // not editing: nothing of it is shown
    new_with_episode.PublishedAt = "2026-07-08T09:30";
    cases.push_back({"new ignores episode",
                     new_with_episode,
                     "New Episode",
                     "",
                     "",
                     "",
                     "",
                     "",
                     "Create Episode"});
    cases.push_back({"edit",
                     {true, stored, "2026-07-08T09:30", ""},
                     "Edit Episode",
                     "Pilot",
                     "First words",
                     "Current: audio/pilot.mp3",
                     "No image uploaded.",
                     "2026-07-08T09:30",
                     "Save Changes"});
    store::Episode with_image = stored;
    with_image.AudioPath.clear();
    with_image.ImagePath = "images/pilot.png";
    cases.push_back({"edit without audio",
                     {true, with_image, "", ""},
                     "Edit Episode",
                     "Pilot",
                     "First words",
                     "No audio file uploaded.",
                     "Current: images/pilot.png",
                     "",
                     "Save Changes"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = render("episode_form", handler::EpisodeFormData(c.view));
        std::vector<std::string> pieces = {
            "<div class=\"container\">",
            "<h2>" + c.heading + "</h2>",
            "<form method=\"post\" enctype=\"multipart/form-data\">",
            "<label for=\"title\">Title</label>",
            "<input type=\"text\" id=\"title\" name=\"title\" class=\"nb-input blue\" value=\"" +
                c.title_value + "\" required autofocus>",
            "<label for=\"description\">Description</label>",
            "<textarea id=\"description\" name=\"description\" class=\"nb-textarea\" "
            "rows=\"4\">\n" +
                c.description + "</textarea>",
            "<label for=\"audio_file\">Audio File</label>",
            "<div class=\"file-upload\">",
            "<input type=\"file\" id=\"audio_file\" name=\"audio_file\" accept=\"audio/*\" "
            "onchange=\"updateFileName(this)\">",
            "<label for=\"audio_file\" class=\"nb-button blue file-label\">Choose Audio "
            "File</label>",
            "<span class=\"file-name\" id=\"audio_file_name\"></span>",
        };
        if (!c.audio_note.empty()) {
            pieces.push_back("<div class=\"current-file\">" + c.audio_note + "</div>");
        }
        pieces.insert(
            pieces.end(),
            {
                "<label for=\"image_file\">Episode Image (optional)</label>",
                "<input type=\"file\" id=\"image_file\" name=\"image_file\" accept=\"image/*\" "
                "onchange=\"updateFileName(this)\">",
                "<label for=\"image_file\" class=\"nb-button blue file-label\">Choose "
                "Image</label>",
                "<span class=\"file-name\" id=\"image_file_name\"></span>",
            });
        if (!c.image_note.empty()) {
            pieces.push_back("<div class=\"current-file\">" + c.image_note + "</div>");
        }
        pieces.insert(
            pieces.end(),
            {
                "<label for=\"published_at\">Published At</label>",
                "<input type=\"datetime-local\" id=\"published_at\" name=\"published_at\" "
                "class=\"nb-input blue\" value=\"" +
                    c.published_at + "\">",
                "<div class=\"form-actions\">",
                "<button type=\"submit\" class=\"nb-button green\">" + c.button + "</button>",
                "<a href=\"/\" class=\"nb-button default\">Cancel</a>",
                "</form>",
                "</div>",
                "<script>",
                "function updateFileName(input)",
                "getElementById('published_at')",
                "</script>",
            });
        expectInOrder(body, pieces);
        EXPECT_EQ(count(body, "current-file"), c.audio_note.empty() ? 0u : 2u);
        EXPECT_FALSE(contains(body, "action=")) << "the form posts to its own address";
        EXPECT_FALSE(contains(body, "flash"));
    }
}

TEST_F(Pages, EpisodeFormShowsTheErrorAndEscapesTheEpisode) {
    store::Episode stored;
    stored.Title = std::string(kNastyTitle);
    stored.Description = std::string(kNastyTitle);
    stored.AudioPath = "audio/a&b.mp3";
    std::string body = render(
        "episode_form", handler::EpisodeFormData({true, stored, "<now>", "Title is required."}));
    EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
              std::vector<std::string>{"Title is required."});
    expectInOrder(body,
                  {"<div class=\"container\">", "flash flash-error", "<h2>Edit Episode</h2>"});
    const std::string escaped(kNastyEscaped);
    EXPECT_TRUE(contains(body, "value=\"" + escaped + "\" required autofocus>"));
    EXPECT_TRUE(contains(body, "rows=\"4\">\n" + escaped + "</textarea>"));
    EXPECT_TRUE(contains(body, "Current: audio/a&amp;b.mp3"));
    EXPECT_TRUE(contains(body, "value=\"&lt;now&gt;\">"));

    body = render(
        "episode_form",
        handler::EpisodeFormData({false, {}, "", "Audio upload failed: http: no such file"}));
    EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
              std::vector<std::string>{"Audio upload failed: http: no such file"});
}

} // namespace

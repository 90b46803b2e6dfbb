// The four pages as a browser receives them: frame, landmarks, forms, texts and escaping.
#include "handler/render.hpp"
#include "handler/statistics.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using handler::PageData;

// The fixed moment that episode() gives its views. The expected card texts derive from it: 09:30
// UTC as it stands, and 18:30 JST once a test sets an offset of nine hours. Changing this number
// means changing those strings too.
constexpr std::int64_t kJuly8 = 1783503000; // 2026-07-08 09:30:00 UTC
// Six characters with an escaped form in the pages: ampersand, single quote, double quote,
// less-than, plus and greater-than. The tests put it where a podcaster's own text would go.
constexpr std::string_view kNastyTitle = "&'\"<+>";
// The same six characters, escaped one by one in the same order. The tests compare bytes, so the
// spelling counts: quotes and plus are numeric references, the other three are named ones. The
// plus is why the expected datetime values read &#43;00:00 and not +00:00.
constexpr std::string_view kNastyEscaped = "&amp;&#39;&#34;&lt;&#43;&gt;";

// Turns a view into the finished HTML and hands it to the tests as one string. A test builds a
// view with the helpers below, passes it through a handler function such as DashboardData to get a
// PageData, and calls render(). It then checks the body with count(), contains(), expectInOrder()
// or blocksWithClass(). GoogleTest makes a new fixture for each test, so the templates are parsed
// again each time and no test sees what another left behind.
class Pages : public ::testing::Test {
protected:
    // GoogleTest runs this before each test body. A fatal failure here keeps the body from
    // running, so render() can count on parsed templates.
    void SetUp() override {
        auto parsed = handler::Templates::Parse();
        // This must be the ASSERT form: it leaves SetUp at once, before the next line would take a
        // value that is not there. The parser's own message goes into the failure output.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        templates_.emplace(std::move(*parsed));
    }

    // Renders one page into an in-memory recorder and returns the body. The status and the content
    // type are checked on the way, so each test that renders checks them as well. The page is the
    // template's name, such as "signin" or "episode_form".
    std::string render(std::string_view page, const PageData& data) {
        http::ResponseRecorder w;
        templates_->Render(w, page, data);
        // ASSERT macros work only in functions that return void, so these are EXPECTs: after a
        // failure the body is still returned and the caller's own checks run too.
        EXPECT_EQ(w.code(), 200);
        EXPECT_EQ(w.sent_header().get("Content-Type"), "text/html; charset=utf-8");
        return w.body;
    }

    // Empty from construction until SetUp has parsed the templates. render() dereferences it
    // without a check and relies on that order.
    std::optional<handler::Templates> templates_;
};

// Counts occurrences that do not overlap, so "aa" is found twice in "aaaa". The needle is plain
// text and also matches inside longer words or tags, which the callers use: an unclosed "<h1"
// counts headings with or without attributes. The needle must not be empty, as the search would
// then never move forward.
std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    // Each search starts just behind the previous match; find() returns npos when nothing is left,
    // and the loop ends.
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Plain substring search, sensitive to case and spacing. A needle that spans several attributes
// therefore also fixes their order and the single spaces between them.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Checks that the pieces appear in this order.
void expectInOrder(const std::string& body, const std::vector<std::string>& pieces) {
    // Where the next search begins. Other markup may lie between two pieces, so a test names only
    // what it cares about. A piece repeated in the list needs a second occurrence further on.
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        // Taking the earliest match is enough: it leaves the longest rest of the body for the
        // pieces still to come. An empty piece matches right where the search stands and moves
        // nothing, which lets callers pass "" for a part that a page leaves out.
        std::size_t found = body.find(piece, at);
        // The assertion ends this helper only; the calling test goes on with its next check. The
        // message names the first piece not found after the one before it.
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
        // Continues behind the whole piece, so two pieces can never share characters.
        at = found + piece.size();
    }
}

// The text of every element with these exact classes.
std::vector<std::string> blocksWithClass(const std::string& body, const std::string& classes) {
    // The class attribute must equal the argument in full. The dashboard's waiting message boxes,
    // whose classes end in "hidden", do not match "flash flash-error". The text may hold no "<",
    // so a block with child elements is skipped. The argument goes into the pattern as it is and
    // must not hold characters special to regular expressions. The pattern needs a name of its
    // own, as the iterators below keep pointing to it.
    std::regex pattern("<div class=\"" + classes + "\">([^<]*)</div>");
    std::vector<std::string> texts;
    // An iterator built without arguments marks the end of the matches.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern);
         it != std::sregex_iterator();
         ++it) {
        // Group 1 is the text between the tags, still escaped as in the page, so callers compare
        // it with kNastyEscaped and not with the raw title.
        texts.push_back((*it)[1].str());
    }
    return texts;
}

// Builds one complete navigation entry. The extra text is glued to the link's class, so it brings
// its own leading space: " active" gives "nb-navbar-link active". An extra that is not empty also
// adds aria-current="page", so the look and the spoken state of the current page are tested
// together.
std::string navItem(std::string_view href, std::string_view text, std::string_view extra = "") {
    return "<li class=\"nb-navbar-item\"><a href=\"" + std::string(href) +
           "\" class=\"nb-navbar-link" + std::string(extra) + "\"" +
           (extra.empty() ? "" : " aria-current=\"page\"") + ">" + std::string(text) + "</a></li>";
}

// Makes one episode as the dashboard lists it. The two file arguments differ in kind: audio is a
// path inside the upload tree, such as "audio/c.mp3", and the page puts "/uploads/" before it,
// while image is already a finished URL. Duration, size, draft and scheduled keep their defaults
// until a test sets them.
handler::epView episode(std::int64_t id, std::string title, std::string audio, std::string image) {
    handler::epView view;
    view.ID = id;
    view.Title = std::move(title);
    view.AudioPath = std::move(audio);
    view.ImageURL = std::move(image);
    view.PublishedAt = store::Utc(kJuly8);
    return view;
}

// The least a dashboard needs here: a title for the brand link, with no slug, episodes, image or
// addresses. Tests add just the fields they are about, so what they look for comes from their own
// lines.
handler::DashboardView dashboardView() {
    handler::DashboardView view;
    view.PodcastTitle = "Echomill";
    return view;
}

// Makes the view behind the episode form, by default without an error. The zone is fixed to
// Asia/Tokyo, which differs from the UTC shown when no zone is set, so a form that ignored the
// view's zone would fail.
handler::EpisodeFormView formView(bool editing,
                                  store::Episode stored,
                                  std::string published_at,
                                  std::string error = "",
                                  handler::FormField field = handler::FormField::None) {
    // Designated initialisers must follow the order in which the struct declares its fields; a
    // field moved there has to move here too.
    return {.Editing = editing,
            .Episode = std::move(stored),
            .Chapters = {},
            .PublishedAt = std::move(published_at),
            .TimeZone = "Asia/Tokyo",
            .Error = std::move(error),
            .Hint = "",
            .ErrorField = field,
            .Upload = {}};
}

// Checks what the pages have in common: head, stylesheets, navigation, one main landmark and one
// top heading. The table gives what differs from page to page. A new page that shares the frame
// gets its row here.
TEST_F(Pages, ShareTheFrame) {
    // One page and its expectations. The sheet is the name of the page's own stylesheet without
    // folder or ending, nav holds finished entries from navItem() in display order, and script
    // says whether the shared page script is loaded.
    struct Case {
        std::string page;
        PageData data;
        std::string title;
        std::string sheet;
        std::string brand;
        std::vector<std::string> nav;
        bool script;
    };

    std::vector<Case> cases;
    // Signed out, a visitor is offered only the other account page. With empty data the brand link
    // still shows a name, so the template supplies it.
    cases.push_back({"signin",
                     PageData(),
                     "Sign In",
                     "auth",
                     "Echomill",
                     {navItem("/signup", "Sign Up")},
                     false});
    cases.push_back({"signup",
                     PageData(),
                     "Sign Up",
                     "auth",
                     "Echomill",
                     {navItem("/signin", "Sign In")},
                     false});
    // This row passes through dashboardView(), so its brand text comes from PodcastTitle. The
    // entry for the page itself is the one marked active.
    cases.push_back({"dashboard",
                     handler::DashboardData(dashboardView()),
                     "Dashboard",
                     "dashboard",
                     "Echomill",
                     {navItem("/", "Dashboard", " active"),
                      navItem("/stats", "Statistics"),
                      navItem("/account", "Account"),
                      navItem("/signout", "Sign Out")},
                     true});
    // An empty statistics view carries no podcast title, so the brand link is expected to be there
    // with no text in it.
    cases.push_back({"stats",
                     handler::StatsPageData({}),
                     "Statistics",
                     "stats",
                     "",
                     {navItem("/", "Dashboard"),
                      navItem("/stats", "Statistics", " active"),
                      navItem("/account", "Account"),
                      navItem("/signout", "Sign Out")},
                     false});
    // A default view means a new episode. The form belongs to no navigation entry, so none of the
    // four is marked as current.
    cases.push_back({"episode_form",
                     handler::EpisodeFormData({}),
                     "New Episode",
                     "episode",
                     "", // the handler names the podcast, as on the dashboard
                     {navItem("/", "Dashboard"),
                      navItem("/stats", "Statistics"),
                      navItem("/account", "Account"),
                      navItem("/signout", "Sign Out")},
                     true});
    // The same template with Editing set, here on an empty episode: only the title changes against
    // the row above, the frame stays as it is.
    cases.push_back({"episode_form",
                     handler::EpisodeFormData(formView(true, {}, "")),
                     "Edit Episode",
                     "episode",
                     "", // the handler names the podcast, as on the dashboard
                     {navItem("/", "Dashboard"),
                      navItem("/stats", "Statistics"),
                      navItem("/account", "Account"),
                      navItem("/signout", "Sign Out")},
                     true});

    // The account page is given its values one by one under the template's own key names, so these
    // keys must match the ones the template reads.
    PageData account;
    account.set("PodcastTitle", "Echomill");
    account.set("Email", "ada@example.com");
    cases.push_back({"account",
                     account,
                     "Account",
                     "account",
                     "Echomill",
                     {navItem("/", "Dashboard"),
                      navItem("/stats", "Statistics"),
                      navItem("/account", "Account", " active"),
                      navItem("/signout", "Sign Out")},
                     false});

    for (const Case& c : cases) {
        // The form template is in the table twice, so the trace needs the title as well to tell
        // which row failed.
        SCOPED_TRACE(c.page + " " + c.title);
        std::string body = render(c.page, c.data);
        // Nothing may come before the doctype, not even a blank line from a template. The language
        // on the root element tells screen readers how to pronounce the page.
        EXPECT_TRUE(body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        // The three hex escapes in the title are the UTF-8 bytes of a dash. The space after them
        // belongs to the text and also ends the last escape, which would otherwise take in
        // following hex digits. The shared stylesheets come before the page's own, so that its
        // rules win where the weight is equal.
        std::vector<std::string> pieces = {
            "<meta charset=\"UTF-8\">",
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
            "<title>Echomill \xE2\x80\x94 " + c.title + "</title>",
            // The framework is ours to serve: no page tells a third party it is open.
            "<link rel=\"stylesheet\" href=\"/static/neobrutalism.min.css\">",
            "<link rel=\"stylesheet\" href=\"/static/common.css\">",
            "<link rel=\"stylesheet\" href=\"/static/" + c.sheet + ".css\">",
            "</head>",
            // Plain links in a labelled navigation landmark, not a menu bar.
            "<nav class=\"nb-navbar\" aria-label=\"Main navigation\">",
            "<a href=\"/\" class=\"nb-navbar-brand\">" + c.brand + "</a>",
            "<ul class=\"nb-navbar-nav\">",
        };
        pieces.insert(pieces.end(), c.nav.begin(), c.nav.end());
        // The navigation has to close before the main landmark opens, which keeps the links
        // outside the page's content.
        pieces.insert(
            pieces.end(),
            {"</ul>", "</nav>", "<main class=\"container\" id=\"main\">", "</main>", "</html>"});
        expectInOrder(body, pieces);
        // The ordered search lets extra markup pass, so the counts below set the upper limits: a
        // fourth stylesheet or a navigation entry too many would fail here.
        EXPECT_EQ(count(body, "<link rel=\"stylesheet\""), 3u);
        EXPECT_EQ(count(body, "class=\"nb-navbar-item\""), c.nav.size());
        EXPECT_EQ(count(body, "<h1"), 1u) << "one top heading";
        EXPECT_EQ(count(body, "<main"), 1u);
        EXPECT_FALSE(contains(body, "role=\"menu")) << "links are not menu items";
        // The leading space makes these match as attributes of an element and not as the tail of a
        // longer name.
        EXPECT_FALSE(contains(body, " onclick=") || contains(body, " onchange=") ||
                     contains(body, " onsubmit="))
            << "behaviour lives in the page script";
        // Comparing with the flag checks both directions: the script must be there on pages that
        // need it and absent on those that do not.
        EXPECT_EQ(contains(body, "<script src=\"/static/pages.js\" defer></script>"), c.script);
        // A tag the template engine did not replace would reach the browser as plain braces.
        EXPECT_FALSE(contains(body, "{{")) << "unrendered tag";
    }
}

// Follows both account forms from heading to submit button. The table lists what differs between
// them; the email field is written once below because both pages share it.
TEST_F(Pages, AccountPagesHoldTheirForm) {
    struct Case {
        std::string page;
        std::string heading;
        std::string paragraph;
        std::string action;
        std::string password_input;
        std::string button;
    };

    // The autocomplete values tell a password manager what to do: "current-password" offers the
    // saved one, "new-password" lets it suggest a fresh one. Only the sign-up field points to a
    // hint.
    const std::vector<Case> cases = {
        {"signin",
         "Sign In",
         "Sign in to manage your podcast episodes.",
         "/signin",
         "<input type=\"password\" id=\"password\" name=\"password\" class=\"nb-input blue\" "
         "autocomplete=\"current-password\" required>",
         "Sign In"},
        {"signup",
         "Create Your Account",
         "Set up your Echomill account to start managing your podcast.",
         "/signup",
         "<input type=\"password\" id=\"password\" name=\"password\" class=\"nb-input blue\" "
         "autocomplete=\"new-password\" required aria-describedby=\"password-hint\">",
         "Sign Up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::string body = render(c.page, PageData());
        // The email input is split into two pieces, because a typed address may stand between its
        // class and its autocomplete attribute. The bracket right after "autofocus" shows that no
        // error attributes follow on a form without an error.
        expectInOrder(
            body,
            {
                "<main class=\"container\" id=\"main\">",
                "<h1>" + c.heading + "</h1>",
                "<p>" + c.paragraph + "</p>",
                "<form method=\"post\" action=\"" + c.action +
                    "\" enctype=\"application/x-www-form-urlencoded\">",
                "<div class=\"nb-form-group\">",
                "<label for=\"email\">Email</label>",
                "<input type=\"email\" id=\"email\" name=\"email\" class=\"nb-input blue\"",
                "autocomplete=\"email\" required autofocus>",
                "<div class=\"nb-form-group\">",
                "<label for=\"password\">Password</label>",
                c.password_input,
                "<div class=\"form-actions\">",
                "<button type=\"submit\" class=\"nb-button blue\">" + c.button + "</button>",
                "</form>",
            });
        EXPECT_FALSE(contains(body, "<script")) << "account pages need no script";
    }
    // The id has to be the one named in the password field's aria-describedby above, or the rule
    // would not be read out with the field.
    EXPECT_TRUE(
        contains(render("signup", PageData()),
                 "<p class=\"field-hint\" id=\"password-hint\">At least 8 characters.</p>"));
}

// Without a message neither the box nor its wrapper may appear; with one, it stands above the
// heading and is escaped.
TEST_F(Pages, AccountPagesShowTheFlashOnlyWithAnError) {
    for (const char* page : {"signin", "signup"}) {
        SCOPED_TRACE(page);
        // No error set and an empty error text must look alike, so a handler can pass its message
        // on without testing it first.
        for (const PageData& none : {PageData(), handler::ErrorData("")}) {
            std::string body = render(page, none);
            // Searching for the bare word also catches an empty message box. The whole body is
            // printed on failure, since the word alone would not show where it came from.
            EXPECT_FALSE(contains(body, "flash")) << body;
            EXPECT_FALSE(contains(body, "form-error"));
        }

        std::string body = render(page, handler::ErrorData("Invalid email or password."));
        // Comparing whole lists demands exactly one box with exactly this text; a second copy of
        // the message would fail.
        EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
                  std::vector<std::string>{"Invalid email or password."});
        // The alert role has a screen reader announce the message. The wrapper's id is what the
        // fields of the other tests name in aria-describedby, so it cannot be renamed on its own.
        expectInOrder(body,
                      {"<main class=\"container\" id=\"main\">",
                       "<div id=\"form-error\" role=\"alert\">",
                       "flash flash-error",
                       "<h1>"});

        body = render(page, handler::ErrorData(kNastyTitle));
        EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
                  std::vector<std::string>{std::string(kNastyEscaped)});
    }
}

// A refused sign-in keeps the address typed; the password is never shown again.
TEST_F(Pages, SignInShowsTheTypedAddressAgain) {
    // No ErrorField is given, as the message does not tell which of the two entries was wrong. It
    // is still tied to the email field, which takes the focus.
    std::string body = render(
        "signin",
        handler::AuthFormData({.Error = "Invalid email or password.", .Email = "ada@example.com"}));
    // One unbroken piece from the value to the closing bracket, so the order of the attributes is
    // fixed and aria-invalid cannot slip in between.
    EXPECT_TRUE(contains(body,
                         "value=\"ada@example.com\" autocomplete=\"email\" required autofocus "
                         "aria-describedby=\"form-error\">"))
        << body;
    // The address is shown again exactly as typed, whatever it holds, so quotes in it must not end
    // the value attribute early.
    body = render("signin",
                  handler::AuthFormData(
                      {.Error = "Invalid email or password.", .Email = std::string(kNastyTitle)}));
    EXPECT_TRUE(contains(body, "value=\"" + std::string(kNastyEscaped) + "\""));
    EXPECT_EQ(body.find("name=\"password\" value"), std::string::npos);
}

// Shows the two places a sign-up message can take: a password error appears beside its field, an
// email error in the box at the top.
TEST_F(Pages, SignUpTiesEachMessageToItsField) {
    using handler::FormField;
    std::string body =
        render("signup",
               handler::AuthFormData({.Error = "Password must be at least 8 characters.",
                                      .Email = "ada@example.com",
                                      .ErrorField = FormField::Password}));
    // Beside the password, not at the top.
    EXPECT_FALSE(contains(body, "flash"));
    // The field names both its hint and its error, in that order, so the length rule is still read
    // out along with the message. The address typed before is kept.
    expectInOrder(body,
                  {"value=\"ada@example.com\"",
                   "aria-describedby=\"password-hint password-error\" aria-invalid=\"true\">",
                   "<p class=\"field-error\" id=\"password-error\" role=\"alert\">Password must be "
                   "at least 8 characters.</p>"});

    // With the email at fault the message moves to the top box, and the field points to it by
    // "form-error" and is marked invalid.
    body = render("signup",
                  handler::AuthFormData({.Error = "A user with that email already exists.",
                                         .Email = std::string(kNastyTitle),
                                         .ErrorField = FormField::Email}));
    EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
              std::vector<std::string>{"A user with that email already exists."});
    EXPECT_TRUE(contains(body,
                         "value=\"" + std::string(kNastyEscaped) +
                             "\" autocomplete=\"email\" required autofocus aria-invalid=\"true\" "
                             "aria-describedby=\"form-error\">"));
}

// Covers the state of a new account: no episodes, no image and no slug. Each missing part must be
// left out or replaced by a way forward.
TEST_F(Pages, DashboardWithoutEpisodesShowsTheEmptyCard) {
    std::string body = render("dashboard", handler::DashboardData(dashboardView()));
    expectInOrder(body,
                  {
                      "<h2 id=\"episodes-heading\">Episodes</h2>",
                      "<div class=\"new-ep-row\">",
                      "<a href=\"/episodes/new\" class=\"nb-button blue\">+ New Episode</a>",
                      "<div class=\"nb-card empty-card\">",
                      "<div class=\"nb-card-content\">",
                      "<h3 class=\"nb-card-title\">No episodes yet</h3>",
                      "<p class=\"nb-card-text\">Create your first episode to get started.</p>",
                  });
    EXPECT_FALSE(contains(body, "All Episodes"));
    EXPECT_FALSE(contains(body, "episode-list"));
    EXPECT_FALSE(contains(body, "podcast-img-preview")) << "no image, no preview";
    // No slug yet: no dead address, no Copy, but a way to the slug field.
    EXPECT_FALSE(contains(body, "rss-url"));
    // The brackets limit the match to the button's visible text; "copy" in class names or
    // attributes does not count.
    EXPECT_FALSE(contains(body, ">Copy<"));
    // The link jumps to the slug input in the settings form on the same page, so its target must
    // stay equal to that input's id.
    EXPECT_TRUE(contains(body, "<a href=\"#podcast_slug\">choose a URL slug</a>"));
}

// Three episodes cover the variants of a card: complete, without audio, and without image. They
// are expected in the order of the view's list, as the page does no sorting of its own that this
// order would hide.
TEST_F(Pages, DashboardListsEpisodesInOrder) {
    handler::DashboardView view = dashboardView();
    view.PodcastImageURL = "/uploads/images/cover.png";
    view.Episodes.push_back(
        episode(42, "With everything", "audio/1_a.mp3", "/uploads/images/e.png"));
    // 3723 seconds are 1 hour (3600), 2 minutes (120) and 3 seconds, shown as 1:02:03.
    view.Episodes.back().Audio.Duration = 3723;
    // Sizes are shown in decimal units: 4,200,000 bytes divided by 1,000,000 give 4.2 MB.
    view.Episodes.back().Audio.Size = 4'200'000;
    view.Episodes.push_back(episode(7, "No audio", "", "/uploads/images/cover.png"));
    view.Episodes.push_back(episode(3, "No image", "audio/c.mp3", ""));
    // The total is a field apart from the list and has to be set by hand; here it matches the
    // three episodes pushed above.
    view.Page.Total = 3;
    std::string body = render("dashboard", handler::DashboardData(view));

    EXPECT_FALSE(contains(body, "No episodes yet"));
    // Lists the pieces of one card from top to bottom. The meta text is joined straight to the end
    // of the time element and the closing paragraph tag, so for an empty meta nothing at all may
    // stand between them. The image is enclosed the same way: without one, its container stays but
    // is empty.
    auto card = [&](const std::string& id,
                    const std::string& title,
                    const std::string& image,
                    const std::string& meta,
                    std::string audio) {
        return std::vector<std::string>{
            "<li class=\"episode-card\">",
            "<div class=\"ep-image\">" + image + "</div>",
            "<h3 class=\"ep-title\">" + title + "</h3>",
            "<p class=\"ep-meta\"><time class=\"ep-published\" "
            "datetime=\"2026-07-08T09:30&#43;00:00\">"
            "Jul 8, 2026, 09:30 UTC</time>" +
                meta + "</p>",
            std::move(audio),
            "<div class=\"episode-actions\">",
            "<a href=\"/episodes/edit?id=" + id +
                "\" class=\"nb-button default\" aria-label=\"Edit " + title + "\">Edit</a>",
            "<form method=\"post\" action=\"/episodes/delete?id=" + id +
                "\" data-confirm=\"Delete the episode “" + title +
                "”? Its audio and image are removed too.\">",
            "<button type=\"submit\" class=\"nb-button orange\" aria-label=\"Delete " + title +
                "\">Delete</button>",
            "</li>",
        };
    };
    // The expected player for one audio address. With preload set to "none" a long list does not
    // ask the browser to fetch audio before someone presses play. The label names the episode,
    // since the players would otherwise sound alike.
    auto player = [](const std::string& src, const std::string& title) {
        return "<audio class=\"ep-player\" controls preload=\"none\" src=\"" + src +
               "\" aria-label=\"Listen to " + title + "\"></audio>";
    };
    std::vector<std::string> pieces = {
        "<p class=\"episode-count\">All Episodes (3)</p>",
        "<ul class=\"episode-list\">",
    };
    // The cards are laid out one after another in a single list, so the search also proves that no
    // card's parts turn up before the previous card has closed.
    for (auto part : {card("42",
                           "With everything",
                           "<img src=\"/uploads/images/e.png\" alt=\"\" class=\"ep-thumb\">",
                           "<span class=\"ep-duration\" title=\"Duration\">1:02:03</span>"
                           "<span class=\"ep-size\" title=\"File size\">4.2 MB</span>",
                           player("/uploads/audio/1_a.mp3", "With everything")),
                      card("7",
                           "No audio",
                           "<img src=\"/uploads/images/cover.png\" alt=\"\" class=\"ep-thumb\">",
                           "",
                           "<p class=\"ep-no-audio\">No audio file yet.</p>"),
                      card("3", "No image", "", "", player("/uploads/audio/c.mp3", "No image"))}) {
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    pieces.emplace_back("</ul>");
    expectInOrder(body, pieces);
    // Unknown duration and size leave no empty slot behind.
    EXPECT_EQ(count(body, "ep-duration"), 1u);
    // Only the first of the three episodes has a size, so its class name may occur just once in
    // the page.
    EXPECT_EQ(count(body, "ep-size"), 1u);
    // The second card uses the same cover address, but with an empty alt text. The wording
    // "Podcast image" is what identifies the preview in the settings.
    expectInOrder(body,
                  {"</form>",
                   "<div class=\"podcast-img-preview\">",
                   "<img src=\"/uploads/images/cover.png\" alt=\"Podcast image\">",
                   "</section>"});
}

// A draft and a scheduled episode say so beside their time, shown in the
// show's zone; the zone is chosen in the settings, UTC until then.
TEST_F(Pages, DashboardTellsDraftsAndScheduledEpisodesAndOffersTheZones) {
    handler::DashboardView view = dashboardView();
    // The zones offered in the select. The view supplies them, so the test does not depend on the
    // zone data of the machine it runs on.
    view.TimeZones = {"America/New_York", "Asia/Tokyo", "UTC"};
    view.Episodes.push_back(episode(1, "Later", "audio/l.mp3", ""));
    // The flag alone marks the episode as scheduled in this view; its time is the fixed one from
    // episode().
    view.Episodes.back().Scheduled = true;
    // The offset is in seconds: 9 * 3600 = 32400 moves 09:30 UTC to 18:30. The zone on the next
    // line is only the label behind the time, so both have to be set together.
    view.Episodes.back().PublishedAt.offset = 9 * 3600;
    view.Episodes.back().PublishedAt.zone = "JST";
    view.Episodes.push_back(episode(2, "Unfinished", "audio/u.mp3", ""));
    view.Episodes.back().Draft = true;
    view.Page.Total = 2;
    std::string body = render("dashboard", handler::DashboardData(view));
    // No zone has been saved yet: UTC is selected, the note says so, and the select carries the
    // attribute that lets the page script propose the browser's zone.
    expectInOrder(body,
                  {"<p class=\"ep-meta\"><strong class=\"ep-status\">Scheduled for</strong> "
                   "<time class=\"ep-published\" datetime=\"2026-07-08T18:30&#43;09:00\">"
                   "Jul 8, 2026, 18:30 JST</time>",
                   "<p class=\"ep-meta\"><strong class=\"ep-status\">Draft</strong>, not in the "
                   "feed: <time class=\"ep-published\"",
                   "<select id=\"podcast_time_zone\" name=\"podcast_time_zone\" "
                   "class=\"nb-input blue\" aria-describedby=\"podcast_time_zone_hint\" "
                   "data-propose-browser-zone>",
                   "<option value=\"America/New_York\">America/New_York</option>",
                   "<option value=\"UTC\" selected>UTC</option>",
                   "Until you save one, they are read as UTC."});

    // Once chosen, the zone is selected and no other is proposed; one this
    // machine does not list is kept, offered first.
    for (const std::string zone : {"Asia/Tokyo", "Mars/Olympus_Mons"}) {
        SCOPED_TRACE(zone);
        // The same view is rendered again with a saved zone. The first one is in the list above,
        // the second is not and must still be offered and selected, or saving the settings would
        // silently change it.
        view.Details.TimeZone = zone;
        body = render("dashboard", handler::DashboardData(view));
        EXPECT_FALSE(contains(body, "data-propose-browser-zone"));
        EXPECT_FALSE(contains(body, "Until you save one"));
        // UTC stays on offer but loses its selected mark.
        EXPECT_TRUE(contains(body, "<option value=\"UTC\">UTC</option>"));
        // The piece ends with the zone's name, so it leaves open what the option's text says after
        // it.
        EXPECT_TRUE(contains(body, "<option value=\"" + zone + "\" selected>" + zone));
    }
}

// Reads a filled dashboard from top to bottom, so it fixes both the order of the sections and the
// exact markup of each settings field.
TEST_F(Pages, DashboardHoldsEpisodesSettingsAndFeedCardInOrder) {
    handler::DashboardView view = dashboardView();
    view.PodcastTitle = "My Show";
    view.PodcastSlug = "my-show";
    view.PodcastAuthor = "Ann";
    // Both addresses arrive complete in the view. They are kept in line with the slug above by
    // hand.
    view.RSSURL = "http://localhost:8080/rss/my-show";
    view.PublicURL = "http://localhost:8080/p/my-show";
    std::string body = render("dashboard", handler::DashboardData(view));
    // Literals in parentheses form one piece; a comma between them would split it and let other
    // markup in between. The two hidden boxes at the top wait for messages set in the browser:
    // errors interrupt a screen reader as an alert, successes use the quieter status role. The
    // Copy button starts hidden, since it works only with the script.
    expectInOrder(
        body,
        {
            "<main class=\"container\" id=\"main\">",
            "<div id=\"flash-error\" class=\"flash flash-error hidden\" role=\"alert\"></div>",
            "<div id=\"flash-success\" class=\"flash flash-success hidden\" role=\"status\"></div>",
            "<h1>Dashboard</h1>",
            // The episodes first: a save comes back to them in sight.
            "<section class=\"episodes-section\" aria-labelledby=\"episodes-heading\">",
            "<h2 id=\"episodes-heading\">Episodes</h2>",
            "</section>",
            "<section class=\"settings-section\" aria-labelledby=\"settings-heading\">",
            "<h2 id=\"settings-heading\">Podcast Settings</h2>",
            ("<form method=\"post\" action=\"/settings\" enctype=\"multipart/form-data\" "
             "data-progress data-keep-on-error>"),
            "<label for=\"podcast_title\">Podcast Title</label>",
            ("<input type=\"text\" id=\"podcast_title\" name=\"podcast_title\" class=\"nb-input "
             "blue\" value=\"My Show\">"),
            "<label for=\"podcast_slug\">URL Slug</label>",
            ("<input type=\"text\" id=\"podcast_slug\" name=\"podcast_slug\" class=\"nb-input "
             "blue\" value=\"my-show\" placeholder=\"e.g. my-podcast\" "
             "aria-describedby=\"podcast_slug_hint\" data-confirm-change=\"Change the feed "
             "address? Apps subscribed to the old address will be redirected to the new "
             "one.\">"),
            ("<p class=\"field-hint\" id=\"podcast_slug_hint\">Lowercase letters, numbers and "
             "hyphens; it ends your feed address. Changing it moves the feed: apps subscribed to "
             "the old address are redirected to the new one, and the old slug stays yours.</p>"),
            "<label for=\"podcast_author\">Author</label>",
            ("<input type=\"text\" id=\"podcast_author\" name=\"podcast_author\" class=\"nb-input "
             "blue\" value=\"Ann\" placeholder=\"e.g. Jane Doe\">"),
            "<label for=\"podcast_image\">Podcast Image</label>",
            "<div class=\"file-upload\">",
            ("<input type=\"file\" id=\"podcast_image\" name=\"podcast_image\" accept=\"image/*\" "
             "aria-describedby=\"podcast_image_hint podcast_image_name\">"),
            "<label for=\"podcast_image\" class=\"nb-button blue file-label\">Choose Image</label>",
            "<span class=\"file-name\" id=\"podcast_image_name\"></span>",
            "<div class=\"upload-progress\" hidden>",
            "<progress id=\"settings-progress\" max=\"100\" value=\"0\">0%</progress>",
            "<p class=\"upload-status\" role=\"status\"></p>",
            ("<button type=\"button\" class=\"nb-button default upload-cancel\">Cancel "
             "upload</button>"),
            "<button type=\"submit\" class=\"nb-button green\">Save</button>",
            "</form>",
            "</section>",
            "<section class=\"nb-card rss-card\" aria-labelledby=\"rss-heading\">",
            "<h2 class=\"nb-card-title\" id=\"rss-heading\">RSS Feed</h2>",
            "<code id=\"rss-url\">http://localhost:8080/rss/my-show</code>",
            ("<button type=\"button\" class=\"nb-button default copy-button\" "
             "data-copy=\"rss-url\" aria-label=\"Copy the feed address\" hidden>Copy</button>"),
            "</section>",
            "<h2 class=\"nb-card-title\" id=\"public-heading\">Public page</h2>",
            ("<a id=\"public-url\" href=\"http://localhost:8080/p/my-show\">"
             "http://localhost:8080/p/my-show</a>"),
            "</section>",
            "</main>",
        });
    // With a slug set, the link that asks for one must be gone.
    EXPECT_FALSE(contains(body, "choose a URL slug"));
}

// Puts the six awkward characters into the texts a podcaster controls and follows them to where
// the page shows them. Text and attribute values share one escaped form, while addresses in src
// are percent-encoded first.
TEST_F(Pages, DashboardEscapesEveryInsertion) {
    const std::string nasty(kNastyTitle);
    const std::string escaped(kNastyEscaped);
    handler::DashboardView view = dashboardView();
    view.PodcastTitle = nasty;
    view.PodcastSlug = nasty;
    view.PodcastAuthor = nasty;
    // This address is shown as text inside a code element, so its characters are expected
    // HTML-escaped and not percent-encoded.
    view.RSSURL = "http://localhost:8080/rss/" + nasty;
    // Holds characters of both kinds: the double quote and the angle brackets become %22, %3C and
    // %3E, while the single quote stays in the URL and is escaped as &#39; for the attribute.
    view.PodcastImageURL = "/uploads/images/a'b\"c<d>.png";
    // The spaces in both file names must come out as %20, in the ready image URL as well as in the
    // audio path that the page completes.
    view.Episodes.push_back(episode(1, nasty, "audio/a b.mp3", "/uploads/images/x y.png"));
    view.Page.Total = 1;
    std::string body = render("dashboard", handler::DashboardData(view));

    // Element text and attribute values alike.
    EXPECT_TRUE(contains(body, "class=\"nb-navbar-brand\">" + escaped + "</a>"));
    EXPECT_TRUE(
        contains(body, "name=\"podcast_title\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(
        contains(body, "name=\"podcast_slug\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(contains(
        body, "name=\"podcast_author\" class=\"nb-input blue\" value=\"" + escaped + "\""));
    EXPECT_TRUE(contains(body, "<h3 class=\"ep-title\">" + escaped + "</h3>"));
    // The title also goes into the labels of the player and the buttons, where an unescaped double
    // quote would end the attribute.
    EXPECT_TRUE(contains(body, "aria-label=\"Listen to " + escaped + "\""));
    EXPECT_TRUE(contains(body, "aria-label=\"Delete " + escaped + "\""));
    EXPECT_TRUE(
        contains(body, "<code id=\"rss-url\">http://localhost:8080/rss/" + escaped + "</code>"));
    // Trusted URLs: percent-encoded, then attribute-escaped.
    EXPECT_TRUE(contains(
        body, "<img src=\"/uploads/images/a&#39;b%22c%3Cd%3E.png\" alt=\"Podcast image\">"));
    EXPECT_TRUE(
        contains(body, "<img src=\"/uploads/images/x%20y.png\" alt=\"\" class=\"ep-thumb\">"));
    // The stored path "audio/a b.mp3" gets its "/uploads/" prefix and keeps its slash; only the
    // space is encoded.
    EXPECT_TRUE(contains(body, "src=\"/uploads/audio/a%20b.mp3\""));
    // A last check over the whole page: the raw characters may not appear in sequence anywhere,
    // including places not named above, such as the confirm question.
    EXPECT_FALSE(contains(body, nasty));
}

// Runs one template through its states: new, new with typed values, edit, edit without audio, and
// edit of a draft. They differ in heading, file notes and buttons.
TEST_F(Pages, EpisodeFormNewAndEdit) {
    store::Episode stored;
    stored.ID = 12;
    stored.Title = "Pilot";
    stored.Description = "First words";
    // The file name starts with a number and an underscore. The page shows only "pilot.mp3" to the
    // reader, but the player's address needs the full stored name.
    stored.AudioPath = "audio/1797809807167433586_pilot.mp3";

    // One state of the form. The two note lists hold the lines on current files, in page order.
    // title_value and description are the text expected inside the fields.
    struct Case {
        std::string name;
        handler::EpisodeFormView view;
        std::string heading;
        std::string title_value;
        std::string description;
        std::vector<std::string> audio_notes; // empty: no note at all
        std::vector<std::string> image_notes;
        std::string published_at;
        std::string button;
    };

    std::vector<Case> cases;
    // The default view has no zone, so this row also covers the fallback to UTC; the others carry
    // Asia/Tokyo from formView().
    cases.push_back({"new", {}, "New Episode", "", "", {}, {}, "", "Create Episode"});
    // A new form shown again holds what was typed; it has no current files.
    cases.push_back({"new, as typed",
                     formView(false, stored, "2026-07-08T09:30"),
                     "New Episode",
                     "Pilot",
                     "First words",
                     {},
                     {},
                     "2026-07-08T09:30",
                     "Create Episode"});
    cases.push_back(
        {"edit",
         formView(true, stored, "2026-07-08T09:30"),
         "Edit Episode",
         "Pilot",
         "First words",
         {"<div class=\"current-file\" id=\"current-audio\">Current: pilot.mp3</div>",
          "<audio class=\"current-player\" controls preload=\"none\" "
          "src=\"/uploads/audio/1797809807167433586_pilot.mp3\" aria-label=\"Current audio: "
          "pilot.mp3\"></audio>"},
         {"<div class=\"current-file\" id=\"current-image\">No image uploaded.</div>"},
         "2026-07-08T09:30",
         "Save Changes"});
    // A copy with the two files swapped round: no audio but an image. The image name has no number
    // in front and is shown whole.
    store::Episode with_image = stored;
    with_image.AudioPath.clear();
    with_image.ImagePath = "images/pilot.png";
    cases.push_back(
        {"edit without audio",
         formView(true, with_image, ""),
         "Edit Episode",
         "Pilot",
         "First words",
         {"<div class=\"current-file\" id=\"current-audio\">No audio file uploaded.</div>"},
         {"<div class=\"current-file\" id=\"current-image\">Current: pilot.png</div>",
          "<img class=\"current-image\" src=\"/uploads/images/pilot.png\" "
          "alt=\"Current episode image\">"},
         "",
         "Save Changes"});
    // A draft is published from its edit page, or kept a draft.
    store::Episode draft = stored;
    // The same episode as in the edit row, so the flag alone accounts for the other button text
    // and the extra draft button.
    draft.Draft = true;
    cases.push_back({"edit a draft",
                     formView(true, draft, "2026-07-08T09:30"),
                     "Edit Episode",
                     "Pilot",
                     "First words",
                     {"<div class=\"current-file\" id=\"current-audio\">Current: pilot.mp3</div>"},
                     {"<div class=\"current-file\" id=\"current-image\">No image uploaded.</div>"},
                     "2026-07-08T09:30",
                     "Publish Episode"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = render("episode_form", handler::EpisodeFormData(c.view));
        const bool editing = c.view.Editing;
        // Until the podcaster chooses a zone, times are read in UTC.
        const std::string zone = c.view.TimeZone.empty() ? "UTC" : c.view.TimeZone;
        // A new episode can be saved as a draft, and so can one that still is a draft. A published
        // episode being edited gets no such button.
        const bool offers_draft = !editing || c.view.Episode.Draft;
        // The textarea's content starts on a new line because an HTML parser drops one line break
        // right after the opening tag; without it, a description starting with a blank line would
        // lose that line. While editing, the file input also names the note on the current file,
        // which does not exist on a new form.
        std::vector<std::string> pieces = {
            "<main class=\"container\" id=\"main\">",
            "<h1>" + c.heading + "</h1>",
            "<form method=\"post\" enctype=\"multipart/form-data\" data-progress>",
            "<label for=\"title\">Title</label>",
            "<input type=\"text\" id=\"title\" name=\"title\" class=\"nb-input blue\" value=\"" +
                c.title_value + "\" required autofocus>",
            "<label for=\"description\">Description</label>",
            "<textarea id=\"description\" name=\"description\" class=\"nb-textarea\" "
            "rows=\"4\">\n" +
                c.description + "</textarea>",
            "<label for=\"audio_file\">Audio File</label>",
            "<div class=\"file-upload\">",
            std::string("<input type=\"file\" id=\"audio_file\" name=\"audio_file\" "
                        "accept=\"audio/*\" aria-describedby=\"audio_file_name") +
                (editing ? " current-audio" : "") + "\">",
            ("<label for=\"audio_file\" class=\"nb-button blue file-label\">Choose Audio "
             "File</label>"),
            "<span class=\"file-name\" id=\"audio_file_name\"></span>",
        };
        // The notes belong between the audio input and the image label; the position in the list
        // is what checks this.
        pieces.insert(pieces.end(), c.audio_notes.begin(), c.audio_notes.end());
        pieces.insert(pieces.end(),
                      {
                          "<label for=\"image_file\">Episode Image (optional)</label>",
                          std::string("<input type=\"file\" id=\"image_file\" name=\"image_file\" "
                                      "accept=\"image/*\" aria-describedby=\"image_file_name") +
                              (editing ? " current-image" : "") + "\">",
                          "<label for=\"image_file\" class=\"nb-button blue file-label\">Choose "
                          "Image</label>",
                          "<span class=\"file-name\" id=\"image_file_name\"></span>",
                      });
        pieces.insert(pieces.end(), c.image_notes.begin(), c.image_notes.end());
        // The hint's piece stops in mid-sentence and leaves its remaining words open. When no
        // draft button is due, its piece is empty and matches without effect, so its absence is
        // checked separately below.
        pieces.insert(
            pieces.end(),
            {
                "<label for=\"published_at\">Published At</label>",
                "<input type=\"datetime-local\" id=\"published_at\" name=\"published_at\" "
                "class=\"nb-input blue\" value=\"" +
                    c.published_at + "\" data-time-zone=\"" + zone +
                    "\" aria-describedby=\"published_at_hint\">",
                "<p class=\"field-hint\" id=\"published_at_hint\">In " + zone +
                    ", the show's time zone",
                "<div class=\"upload-progress\" hidden>",
                "<progress id=\"episode-progress\" max=\"100\" value=\"0\">0%</progress>",
                ("<button type=\"button\" class=\"nb-button default upload-cancel\">Cancel "
                 "upload</button>"),
                "<div class=\"form-actions\">",
                "<button type=\"submit\" class=\"nb-button green\">" + c.button + "</button>",
                offers_draft ? "<button type=\"submit\" name=\"draft\" value=\"1\" "
                               "class=\"nb-button default\">Save as draft</button>"
                             : "",
                "<a href=\"/\" class=\"nb-button default\">Cancel</a>",
                "</form>",
                "</main>",
            });
        expectInOrder(body, pieces);
        EXPECT_EQ(contains(body, "Save as draft"), offers_draft);
        // While editing, audio and image each have one such line, even when it only says that no
        // file was uploaded.
        EXPECT_EQ(count(body, "current-file"), editing ? 2u : 0u);
        // Only the Preview button sends it elsewhere (formaction).
        EXPECT_FALSE(contains(body, " action=")) << "the form posts to its own address";
        EXPECT_FALSE(contains(body, "flash"));
        // The bracket limits the match to visible text. In the player's address the same name is
        // followed by a quote and is allowed.
        EXPECT_FALSE(contains(body, "1797809807167433586_pilot.mp3<")) << "no stored names shown";
    }
}

// Goes through errors on four fields, title, time, audio and season, and checks that the message
// is shown and its field marked and tied to it.
TEST_F(Pages, EpisodeFormShowsTheErrorBesideItsFieldAndEscapesTheEpisode) {
    store::Episode stored;
    stored.Title = std::string(kNastyTitle);
    stored.Description = std::string(kNastyTitle);
    stored.AudioPath = "audio/a&b.mp3";
    // The time is passed as text, not as a parsed moment, so something that is no time at all can
    // be shown again as typed and must be escaped.
    handler::EpisodeFormView view =
        formView(true, stored, "<now>", "Title is required.", handler::FormField::Title);
    // formView() leaves the hint empty; it is set here to get the second line inside the message
    // box.
    view.Hint = "Give the episode a title.";
    std::string body = render("episode_form", handler::EpisodeFormData(view));
    EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
              std::vector<std::string>{"Title is required."});
    expectInOrder(body,
                  {"<main class=\"container\" id=\"main\">",
                   "<div id=\"form-error\" role=\"alert\"><div class=\"flash flash-error\">Title "
                   "is required.</div><p class=\"flash-hint\">Give the episode a title.</p></div>",
                   "<h1>Edit Episode</h1>"});
    const std::string escaped(kNastyEscaped);
    EXPECT_TRUE(contains(body,
                         "value=\"" + escaped +
                             "\" required autofocus aria-invalid=\"true\" "
                             "aria-describedby=\"form-error\">"));
    EXPECT_TRUE(contains(body, "rows=\"4\">\n" + escaped + "</textarea>"));
    // A stored name without a leading number is shown in full, with its ampersand escaped.
    EXPECT_TRUE(contains(body, "Current: a&amp;b.mp3"));
    EXPECT_TRUE(contains(body, "value=\"&lt;now&gt;\" data-time-zone=\"Asia/Tokyo\""));

    // The message is handed over ready-made and the form only displays it. It makes no difference
    // here that the fixed zone, Asia/Tokyo, has no clock change on that day.
    body = render("episode_form",
                  handler::EpisodeFormData(formView(false,
                                                    {},
                                                    "2026-03-08T02:30",
                                                    "02:30 on 2026-03-08 does not exist",
                                                    handler::FormField::PublishedAt)));
    // The refused time stays in the field for correction. The hint comes first and the error
    // second in the description, so the zone is read out before the complaint.
    EXPECT_TRUE(
        contains(body,
                 "value=\"2026-03-08T02:30\" data-time-zone=\"Asia/Tokyo\" "
                 "aria-describedby=\"published_at_hint form-error\" aria-invalid=\"true\">"));

    body = render("episode_form",
                  handler::EpisodeFormData(
                      formView(false, {}, "", "Choose an audio file.", handler::FormField::Audio)));
    EXPECT_EQ(blocksWithClass(body, "flash flash-error"),
              std::vector<std::string>{"Choose an audio file."});
    // On a new form the input is described by the chosen file's name and the error; there is no
    // note on a current file to add.
    EXPECT_TRUE(
        contains(body, "aria-describedby=\"audio_file_name form-error\" aria-invalid=\"true\">"));
    EXPECT_FALSE(contains(body, "flash-hint")) << "no hint, no empty block";

    // A refused directory field is marked and read out with the message.
    body = render(
        "episode_form",
        handler::EpisodeFormData(formView(
            true, {}, "", "Season must be a whole number from 1 up.", handler::FormField::Season)));
    EXPECT_TRUE(contains(body,
                         "name=\"season_number\" class=\"nb-input blue\" min=\"1\" step=\"1\" "
                         "value=\"\" aria-invalid=\"true\" aria-describedby=\"form-error\">"));
    // Only the refused field may be marked. A second mark would send the reader to a field that
    // has nothing wrong with it.
    EXPECT_EQ(count(body, "aria-invalid"), 1u);
}

} // namespace

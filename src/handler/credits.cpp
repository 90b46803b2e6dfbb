/*
 * Turns posted credit rows into people and funding links, checking each row as it goes. FormRows
 * groups the fields into rows, readPeople builds the people for both shows and guests, and
 * PersonProblem and FundingProblem put what is wrong into a sentence. The first problem ends the
 * reading, so a caller gets either the complete result or one message. Roles are held against the
 * table kept here, which TaxonomyRoles also hands out.
 */
#include "handler/credits.hpp"

#include "handler/field_limits.hpp"
#include "handler/form_rows.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace handler {

namespace {

// RoleGroup matches these names exactly and returns the first hit, so a name should stand here
// once. The 60 is the number of rows: a longer list doesn't compile until it is raised.
constexpr std::array<TaxonomyRole, 60> kRoles = {{
    {"director", "creative direction"},
    {"assistant director", "creative direction"},
    {"executive producer", "creative direction"},
    {"senior producer", "creative direction"},
    {"producer", "creative direction"},
    {"associate producer", "creative direction"},
    {"development producer", "creative direction"},
    {"creative director", "creative direction"},
    {"host", "cast"},
    {"co-host", "cast"},
    {"guest host", "cast"},
    {"guest", "cast"},
    {"voice actor", "cast"},
    {"narrator", "cast"},
    {"announcer", "cast"},
    {"reporter", "cast"},
    {"author", "writing"},
    {"editorial director", "writing"},
    {"co-writer", "writing"},
    {"writer", "writing"},
    {"songwriter", "writing"},
    {"guest writer", "writing"},
    {"story editor", "writing"},
    {"managing editor", "writing"},
    {"script editor", "writing"},
    {"script coordinator", "writing"},
    {"researcher", "writing"},
    {"editor", "writing"},
    {"fact checker", "writing"},
    {"translator", "writing"},
    {"transcriber", "writing"},
    {"logger", "writing"},
    {"studio coordinator", "audio production"},
    {"technical director", "audio production"},
    {"technical manager", "audio production"},
    {"audio engineer", "audio production"},
    {"remote recording engineer", "audio production"},
    {"post production engineer", "audio production"},
    {"audio editor", "audio post-production"},
    {"sound designer", "audio post-production"},
    {"foley artist", "audio post-production"},
    {"composer", "audio post-production"},
    {"theme music", "audio post-production"},
    {"music production", "audio post-production"},
    {"music contributor", "audio post-production"},
    {"production coordinator", "administration"},
    {"booking coordinator", "administration"},
    {"production assistant", "administration"},
    {"content manager", "administration"},
    {"marketing manager", "administration"},
    {"sales representative", "administration"},
    {"sales manager", "administration"},
    {"graphic designer", "visuals"},
    {"cover art designer", "visuals"},
    {"social media manager", "community"},
    {"consultant", "misc."},
    {"intern", "misc."},
    {"camera operator", "video production"},
    {"lighting designer", "video production"},
    {"assistant editor", "video post-production"},
}};

// True for an empty string too, as nothing is found in it.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// People rows as the forms send them; `fallback_role` for a row without one.
std::expected<std::vector<store::Person>, std::string> readPeople(const http::FormValues& values,
                                                                  std::string_view label,
                                                                  std::string_view prefix,
                                                                  std::string_view fallback_role) {
    const std::string name = std::string(prefix) + "name_";
    const std::string role = std::string(prefix) + "role_";
    const std::string href = std::string(prefix) + "href_";
    const std::string img = std::string(prefix) + "img_";
    // This order sets the order of each row's values: 0 name, 1 role, 2 link, 3 image. The stems
    // are views, so the four strings above must stay alive while they are used.
    const std::string_view stems[] = {name, role, href, img};
    std::vector<store::Person> people;
    for (std::vector<std::string>& row : FormRows(values, stems)) {
        // A role is always chosen: a row is empty without the rest.
        if (row[0].empty() && row[2].empty() && row[3].empty()) {
            continue;
        }
        store::Person person{.Name = std::move(row[0]),
                             .Role =
                                 row[1].empty() ? std::string(fallback_role) : std::move(row[1]),
                             .Href = std::move(row[2]),
                             .Img = std::move(row[3])};
        // people.size() is the index this person would get, so the message counts kept rows only:
        // when the first row is empty and the second is wrong, it says "Person 1".
        if (auto problem = PersonProblem(label, people.size(), person)) {
            return std::unexpected(*std::move(problem));
        }
        people.push_back(std::move(person));
    }
    return people;
}

} // namespace

std::expected<ShowCredits, std::string> ReadShowCredits(const http::FormValues& values) {
    constexpr std::string_view kFundingStems[] = {"funding_url_", "funding_text_"};
    ShowCredits credits;
    for (std::vector<std::string>& row : FormRows(values, kFundingStems)) {
        store::FundingLink link{.URL = std::move(row[0]), .Text = std::move(row[1])};
        // Tested before the push, so a row beyond the limit refuses the whole form instead of
        // being dropped.
        if (credits.Funding.size() == kMaxFundingLinks) {
            return std::unexpected(
                fmt::format("A show has at most {} funding links.", kMaxFundingLinks));
        }
        if (auto problem = FundingProblem(credits.Funding.size(), link)) {
            return std::unexpected(*std::move(problem));
        }
        credits.Funding.push_back(std::move(link));
    }
    // Funding is read first, so with mistakes in both lists only the funding one is reported.
    auto people = readPeople(values, "Person", "person_", "host");
    if (!people) {
        return std::unexpected(std::move(people.error()));
    }
    credits.People = *std::move(people);
    return credits;
}

std::expected<std::vector<store::Person>, std::string> ReadGuests(const http::FormValues& values) {
    return readPeople(values, "Guest", "guest_", "guest");
}

// A view of the constant table, valid as long as the program runs.
std::span<const TaxonomyRole> TaxonomyRoles() {
    return kRoles;
}

// The whole name must match, case included: "host" gives "cast", "Host" gives nothing.
std::optional<std::string_view> RoleGroup(std::string_view role) {
    const auto found = std::ranges::find(kRoles, role, &TaxonomyRole::role);
    if (found == kRoles.end()) {
        return std::nullopt;
    }
    return found->group;
}

bool WebAddress(std::string_view url) {
    auto starts = [url](std::string_view scheme) {
        return url.size() > scheme.size() &&
               std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char a, char b) {
                   // tolower is undefined for a negative char, hence the cast for bytes from 0x80
                   // up.
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    };
    return starts("http://") || starts("https://");
}

// `index` counts from 0, the message from 1. The first failing check is returned. An empty link or
// image passes, as both are optional; an empty role doesn't, since no table entry matches it.
std::optional<std::string>
PersonProblem(std::string_view label, std::size_t index, const store::Person& person) {
    const std::string who = fmt::format("{} {}", label, index + 1);
    // The role isn't measured here: it has to equal one of the short names in kRoles.
    for (const std::string* text : {&person.Name, &person.Href, &person.Img}) {
        if (auto too_long = FieldTooLong(who, *text, FieldKind::Text)) {
            return too_long;
        }
    }
    if (blank(person.Name)) {
        return fmt::format("{} {} has no name.", label, index + 1);
    }
    if (!RoleGroup(person.Role)) {
        return fmt::format(
            "{} {} has a role the Podcast Taxonomy does not name.", label, index + 1);
    }
    if (!person.Href.empty() && !WebAddress(person.Href)) {
        return fmt::format("{} {}'s link must be an http or https address.", label, index + 1);
    }
    if (!person.Img.empty() && !WebAddress(person.Img)) {
        return fmt::format("{} {}'s image must be an http or https address.", label, index + 1);
    }
    return std::nullopt;
}

std::optional<std::string> FundingProblem(std::size_t index, const store::FundingLink& link) {
    const std::string which = fmt::format("Funding link {}", index + 1);
    for (const std::string* text : {&link.URL, &link.Text}) {
        if (auto too_long = FieldTooLong(which, *text, FieldKind::Text)) {
            return too_long;
        }
    }
    // Unlike a person's link, the address is required: an empty one fails WebAddress.
    if (!WebAddress(link.URL)) {
        return fmt::format("Funding link {} must be an http or https address.", index + 1);
    }
    if (blank(link.Text)) {
        return fmt::format("Funding link {} needs the words to show for it.", index + 1);
    }
    return std::nullopt;
}

} // namespace handler

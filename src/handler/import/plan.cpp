/*
 * Decides from a parsed feed whether its import may go ahead, which show settings it fills and
 * which items it queues. The runner's readFeed calls the three functions in that order: a refusal
 * ends the job before any setting is written, then the filled settings are stored, and last the
 * new items become the job's rows. Nothing here reads the store, so the caller passes in the user,
 * the known guids and whether episodes exist.
 */
#include "handler/import/plan.hpp"

#include "handler/directory.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace handler::import {

namespace {

// Differing lengths compare unequal. The casts matter because std::tolower is undefined for a
// negative char, which a non-ASCII byte can be.
bool sameAddress(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

void fillIfEmpty(std::string& setting, const std::string& value) {
    if (setting.empty()) {
        setting = value;
    }
}

} // namespace

std::optional<std::string> LockRefusal(const FeedShow& show, std::string_view importer_email) {
    if (!show.Locked) {
        return std::nullopt;
    }
    // The lock's own owner outranks the show's owner e-mail: when both are given and differ, only
    // the first one matches.
    const std::string& owner = !show.LockOwner.empty() ? show.LockOwner : show.OwnerEmail;
    // Without the empty check, an account with no e-mail would match a feed that names no owner.
    if (!owner.empty() && sameAddress(owner, importer_email)) {
        return std::nullopt;
    }
    if (owner.empty()) {
        return "This feed is locked against moving (podcast:locked is yes) and names no owner "
               "e-mail, so no account can import it. Its owner can unlock it at its current host.";
    }
    return "This feed is locked against moving (podcast:locked is yes): only an account whose "
           "e-mail is the feed's owner e-mail (" +
           owner +
           ") may import it. Sign in with that e-mail, or have the owner unlock it at its current "
           "host.";
}

FilledSettings FillSettings(const FeedShow& show, const store::User& user, bool show_has_episodes) {
    FilledSettings filled{
        .Title = user.PodcastTitle, .Author = user.PodcastAuthor, .Details = user.Details};
    fillIfEmpty(filled.Title, show.Title);
    fillIfEmpty(filled.Author, show.Author.empty() ? show.OwnerName : show.Author);
    store::PodcastDetails& details = filled.Details;
    fillIfEmpty(details.Description, show.Description);
    if (details.Language.empty() && LanguageListed(show.Language)) {
        details.Language = show.Language;
    }
    // Category and subcategory are taken as a pair, so the feed's subcategory never lands under a
    // category the podcaster chose.
    if (details.Category.empty() && CategoryListed(show.Category, show.Subcategory)) {
        details.Category = show.Category;
        details.Subcategory = show.Subcategory;
    } else if (details.Category.empty() && CategoryListed(show.Category, "")) {
        details.Category = show.Category;
    }
    // Unlike the other settings, this one is overwritten, not just filled; a feed that gives no
    // mark leaves it alone.
    if (!show_has_episodes && show.Explicit) {
        details.Explicit = *show.Explicit;
    }
    fillIfEmpty(details.OwnerEmail, show.OwnerEmail);
    fillIfEmpty(details.Type, show.Type);
    fillIfEmpty(details.Copyright, show.Copyright);
    return filled;
}

std::vector<store::ImportItem> NewItems(const FeedShow& show,
                                        const std::vector<std::string>& known) {
    // Seeding with the known guids lets one insert catch both kinds of duplicate: known {a} and a
    // feed of a, b, b, c give b and c.
    std::set<std::string, std::less<>> seen(known.begin(), known.end());
    std::vector<store::ImportItem> items;
    for (const FeedItem& entry : show.Items) {
        // A feed that repeats a guid means one episode; an item with neither
        // guid nor enclosure has nothing players could know it by.
        if (entry.GUID.empty() || !seen.insert(entry.GUID).second) {
            continue;
        }
        store::ImportItem item;
        // Counts the items kept, not the feed's entries, so skipped ones leave no gaps.
        item.Position = static_cast<std::int64_t>(items.size());
        item.GUID = entry.GUID;
        item.Title = entry.Title;
        item.Description = entry.Description;
        item.PublishedAt = entry.PublishedAt;
        item.Details = store::EpisodeDetails{.Number = entry.Number,
                                             .Season = entry.Season,
                                             .Type = entry.Type,
                                             .Explicit = entry.Explicit};
        item.Duration = entry.Duration;
        item.AudioURL = entry.EnclosureURL;
        // The feed's claim only; the runner checks the download against Total, which is not set
        // here.
        item.AudioLength = entry.EnclosureLength;
        item.AudioType = entry.EnclosureType;
        item.ImageURL = entry.ImageURL;
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace handler::import

// Reading a podcast's RSS feed, as other hosts write it, into the records an
// import stores: the show's settings and one record per item. The XML is read
// by libxml2's streaming reader; what this module owns is which elements mean
// what, and the forms their values come in (RFC 822 dates, durations as
// seconds or clock times, relative URLs).
#pragma once

#include "handler/error.hpp"
#include "store/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler::import {

struct FeedItem {
    // Kept exactly as the feed spells it, so that players that have the
    // episode already never fetch it again. A feed item without one is known
    // to players by its enclosure URL, which becomes its guid here too.
    std::string GUID;
    std::string Title;
    // The show notes as the feed has them: content:encoded (HTML) when there
    // is one, else description, else itunes:summary.
    std::string Description;
    std::optional<store::Time> PublishedAt;
    std::int64_t Season = 0;              // 0: none
    std::int64_t Number = 0;              // 0: none
    std::string Type;                     // "", "full", "trailer" or "bonus"
    std::string Explicit;                 // "", "yes" or "no"
    std::optional<std::int64_t> Duration; // whole seconds
    std::string EnclosureURL;             // absolute; "" when the item has none
    std::optional<std::int64_t> EnclosureLength;
    std::string EnclosureType;
    std::string ImageURL; // absolute; ""
};

struct FeedShow {
    std::string Title;
    std::string Author;
    std::string Description;
    std::string Language;
    std::string Category;
    std::string Subcategory;
    std::optional<bool> Explicit;
    std::string OwnerName;
    std::string OwnerEmail;
    std::string Copyright;
    std::string Type; // "", "episodic" or "serial"
    std::string ImageURL;
    std::string PodcastGUID;
    bool Locked = false;
    std::string LockOwner; // the owner attribute of podcast:locked, if any
    std::vector<FeedItem> Items;
};

// Reads the document fetched from `base_url` (after redirects), against
// which relative links are resolved. Fails with a reason a podcaster can
// act on when the document is no RSS feed.
[[nodiscard]] Result<FeedShow> ReadFeed(std::string_view document, std::string_view base_url);

// "3600", "59:30", "1:02:03" and "1234.5" in whole seconds; nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> ReadDuration(std::string_view text);

// An RFC 822 date as feeds write it ("Tue, 08 Jul 2026 09:30:00 +0200",
// "8 Jul 2026 09:30 GMT", "… EST"), in its own offset; nothing when unreadable.
[[nodiscard]] std::optional<store::Time> ReadPubDate(std::string_view text);

// `reference` resolved against `base`; "" when either is no URL.
[[nodiscard]] std::string ResolveURL(std::string_view base, std::string_view reference);

} // namespace handler::import

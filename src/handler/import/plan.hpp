// What an import does with a feed it has read, before any file is fetched:
// whether the podcaster may import it at all, which settings it fills, and
// which items become new episodes. Pure functions over records.
#pragma once

#include "handler/import/feed_reader.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler::import {

// Why a feed marked podcast:locked may not be imported by `importer_email`;
// nothing when it is not locked or the importer is its owner.
[[nodiscard]] std::optional<std::string> LockRefusal(const FeedShow& show,
                                                     std::string_view importer_email);

// The show's settings after the import: each one the podcaster has not set
// yet takes the feed's value (a language or category directories would not
// list is left out); a show with no episodes yet takes the feed's explicit
// mark too.
struct FilledSettings {
    std::string Title;
    std::string Author;
    store::PodcastDetails Details;
};

[[nodiscard]] FilledSettings
FillSettings(const FeedShow& show, const store::User& user, bool show_has_episodes);

// The items whose guid is not among `known`, in feed order, as import items.
[[nodiscard]] std::vector<store::ImportItem> NewItems(const FeedShow& show,
                                                      const std::vector<std::string>& known);

} // namespace handler::import

// When an episode is public: the one condition every reading of published
// episodes (the feed, and any public page of a show) goes by, so that none
// lists a draft or an episode before its time.
#pragma once

#include <string_view>

namespace store {

// An episode row (of `episodes`, unaliased) that listeners may see: not a
// draft, and its publication time reached. One parameter: the moment asked
// about, in Unix seconds. Compared as instants (unix_time_of, registered on
// the store's connection), since stored texts may carry different offsets.
inline constexpr std::string_view kPublicAt = "(draft = 0 AND unix_time_of(published_at) <= ?)";

// An episode that will become public after the moment (the one parameter):
// what the feed waits for.
inline constexpr std::string_view kScheduledAfter =
    "(draft = 0 AND unix_time_of(published_at) > ?)";

} // namespace store

// Stored files that no row names: an upload whose row was never written (the
// process killed between the link and the insert) or whose claim was lost.
// They are found by comparing the upload tree with the rows and removed once
// they are old enough that no request still on its way can name them.
#pragma once

#include "handler/media_store.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>

namespace handler {

// An hour: far longer than any request takes from linking a file to
// writing the row that names it.
inline constexpr std::int64_t kLeftoverAgeSeconds = 3600;

// Removes the stored files under the media root that no row names and that
// have not been linked or renamed for `min_age_seconds`; how many went.
// Nothing is removed when the rows can't all be read.
[[nodiscard]] store::Result<std::size_t>
SweepLeftovers(store::Store& store,
               const MediaStore& media,
               std::int64_t min_age_seconds = kLeftoverAgeSeconds);

// SweepLeftovers with its outcome logged in one line when it removed
// something or failed.
void SweepLeftoversAndLog(store::Store& store, const MediaStore& media);

// SweepLeftoversAndLog at once and then every hour, on a thread of its own,
// for the life of the process.
void SweepLeftoversHourly(store::Store& store, const MediaStore& media);

} // namespace handler

// The answers every handler gives to the same failures: the database out of
// reach, and a request form that could not be read.
#pragma once

#include "http/error.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <string_view>

namespace handler {

inline constexpr std::string_view kUnavailableMessage = "service unavailable, try again";
inline constexpr std::string_view kMalformedFormMessage = "malformed form";

// What a full disk tells someone whose typed changes could not be saved.
inline constexpr std::string_view kNoRoomForDataMessage =
    "Not enough disk space to save the changes.";

// 503 with Retry-After: the database is held or failing, not the data missing.
void ServeUnavailable(http::ResponseWriter& w);
// The same for a store error, but 507 when the database's disk is full:
// trying again will not help until someone makes room.
void ServeUnavailable(http::ResponseWriter& w, const store::Error& error);

// Whether a store error is the database's state rather than the request's.
[[nodiscard]] inline bool StoreUnavailable(const store::Error& error) {
    return error.unavailable();
}

// The status of a form that failed to parse: 413, 507 or 400.
[[nodiscard]] int FormFailureStatus(const http::Error& error);

// A plain-text answer for a form that failed to parse, `too_large` being the
// route's own words for a form over its budget.
void ServeFormFailure(http::ResponseWriter& w,
                      const http::Error& error,
                      std::string_view too_large);

} // namespace handler

/*
 * Maps store and form errors to an HTTP status and a plain-text message, so that handlers answer
 * the same failure alike.
 */
#include "handler/failure.hpp"

#include "handler/media_store.hpp"

namespace handler {

namespace {

// Roughly the busy time-out: by then a backup has often let go.
constexpr std::string_view kRetryAfterSeconds = "5";

} // namespace

void ServeUnavailable(http::ResponseWriter& w) {
    w.header().set("Retry-After", kRetryAfterSeconds);
    http::error(w, kUnavailableMessage, 503);
}

void ServeUnavailable(http::ResponseWriter& w, const store::Error& error) {
    // A full disk is answered without Retry-After, as waiting a few seconds does not make room.
    if (error.no_space()) {
        http::error(w, kNoRoomForDataMessage, 507);
        return;
    }
    ServeUnavailable(w);
}

int FormFailureStatus(const http::Error& error) {
    switch (error.kind) {
    case http::ErrorKind::TooLarge:
        return 413;
    case http::ErrorKind::NoSpace:
        return 507;
    // Every other kind is put down to the request itself.
    default:
        return 400;
    }
}

void ServeFormFailure(http::ResponseWriter& w,
                      const http::Error& error,
                      std::string_view too_large) {
    const int status = FormFailureStatus(error);
    // The message follows from the status, so a new status in FormFailureStatus needs a branch
    // here, or it gets the malformed-form text.
    const std::string_view message = status == 413   ? too_large
                                     : status == 507 ? kNoSpaceMessage
                                                     : kMalformedFormMessage;
    http::error(w, message, status);
}

} // namespace handler

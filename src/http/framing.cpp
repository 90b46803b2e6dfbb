#include "http/framing.hpp"

namespace http {

bool StatusAllowsBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

Framing DecideFraming(const FramingInput& in) {
    Framing out;
    out.keep_alive = in.keep_alive;
    if (!StatusAllowsBody(in.status)) {
        // A 304 may repeat the length the full answer would have had.
        if (in.status == 304) {
            out.content_length = in.declared_length;
        }
    } else if (in.head_request) {
        // What a GET would have carried, as far as the handler told us.
        if (in.declared_length || in.body_bytes > 0) {
            out.content_length = in.declared_length.value_or(in.body_bytes);
        }
    } else if (in.declared_length) {
        out.body = BodyFraming::kLength;
        out.content_length = in.declared_length;
    } else if (in.complete) {
        out.body = BodyFraming::kLength;
        out.content_length = in.body_bytes;
    } else if (!in.http10) {
        out.body = BodyFraming::kChunked;
        out.chunked_field = true;
    } else {
        // An HTTP/1.0 client knows no chunks: the close ends the body.
        out.body = BodyFraming::kUntilClose;
        out.keep_alive = false;
    }
    out.sniff_content_type =
        StatusAllowsBody(in.status) && in.body_bytes > 0 && !in.has_content_type;
    if (!out.keep_alive) {
        out.connection = ConnectionField::kClose;
    } else if (in.http10) {
        out.connection = ConnectionField::kKeepAlive;
    }
    return out;
}

} // namespace http

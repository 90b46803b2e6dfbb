/*
 * Table-driven checks of DecideFraming, which turns the facts about a request and its handler's
 * output into a response's body framing and header fields. Rows begin with a plain answer, change
 * the few inputs they are about through a small lambda, and are compared with what is expected.
 * The first table keeps a content type present throughout, so sniffing stays out of it and whole
 * results can be compared. The second table removes the type and looks at the sniffing flag alone.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using enum BodyFraming;
using enum ConnectionField;

struct Case {
    std::string why;
    FramingInput in;
    Framing out;
};

// The baseline is a kept-alive HTTP/1.1 request, not HEAD, whose handler declared no length but
// did set a type. A row then names only its difference from that, and a new input field needs a
// neutral value here.
FramingInput answer(int status, std::uint64_t body_bytes, bool complete) {
    return {.status = status,
            .head_request = false,
            .http10 = false,
            .keep_alive = true,
            .declared_length = std::nullopt,
            .body_bytes = body_bytes,
            .complete = complete,
            .has_content_type = true};
}

// The input is taken by value, so the change works on a copy and the call can stand inside a
// table's initializer.
template <class Change>
FramingInput with(FramingInput in, Change change) {
    change(in);
    return in;
}

// The chunked header flag is derived from the body kind, so a row can't expect one without the
// other. Sniffing is fixed to false because answer() has a type set.
Framing framing(BodyFraming body,
                std::optional<std::uint64_t> length,
                ConnectionField connection = kAbsent,
                bool keep_alive = true) {
    return {.body = body,
            .content_length = length,
            .chunked_field = body == kChunked,
            .connection = connection,
            .keep_alive = keep_alive,
            .sniff_content_type = false};
}

TEST(Framing, FollowsTheRequestAndTheHandler) {
    const std::vector<Case> cases = {
        {"a small body, all written: exact length", answer(200, 12, true), framing(kLength, 12)},
        {"no body at all is a zero length", answer(200, 0, true), framing(kLength, 0)},
        {"a body still streaming is chunked", answer(200, 40000, false), framing(kChunked, {})},
        {"the handler's length wins over chunking",
         with(answer(200, 40000, false), [](auto& in) { in.declared_length = 90000; }),
         framing(kLength, 90000)},
        {"HTTP/1.0 streaming ends with the close",
         with(answer(200, 40000, false), [](auto& in) { in.http10 = true; }),
         framing(kUntilClose, {}, kClose, false)},
        {"HTTP/1.0 kept alive says so",
         with(answer(200, 5, true), [](auto& in) { in.http10 = true; }),
         framing(kLength, 5, kKeepAlive)},
        {"a closing connection says so",
         with(answer(200, 5, true), [](auto& in) { in.keep_alive = false; }),
         framing(kLength, 5, kClose, false)},
        // HEAD announces what GET would carry, and nothing when unknown.
        {"HEAD with the body written",
         with(answer(200, 300, true), [](auto& in) { in.head_request = true; }),
         framing(kNone, 300)},
        {"HEAD with a declared length",
         with(answer(200, 0, true),
              [](auto& in) {
                  // The declared 7000 has to win over the zero bytes written, and it is announced
                  // although the body kind is kNone.
                  in.head_request = true;
                  in.declared_length = 7000;
              }),
         framing(kNone, 7000)},
        {"HEAD with nothing known",
         with(answer(200, 0, true), [](auto& in) { in.head_request = true; }),
         framing(kNone, {})},
        {"204 has no body and no length", answer(204, 0, true), framing(kNone, {})},
        {"304 repeats the declared length",
         with(answer(304, 0, true), [](auto& in) { in.declared_length = 512; }),
         framing(kNone, 512)},
        {"304 without a declared length", answer(304, 0, true), framing(kNone, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(DecideFraming(c.in), c.out);
    }
}

TEST(Framing, ATypeIsSniffedOnlyForABodyWithoutOne) {
    struct SniffCase {
        std::string why;
        FramingInput in;
        bool sniff;
    };

    const std::vector<SniffCase> cases = {
        {"a body without a type",
         with(answer(200, 10, true), [](auto& in) { in.has_content_type = false; }),
         true},
        {"a body with a type", answer(200, 10, true), false},
        {"an empty body",
         with(answer(200, 0, true), [](auto& in) { in.has_content_type = false; }),
         false},
        {"a 304 never carries one",
         with(answer(304, 10, true), [](auto& in) { in.has_content_type = false; }),
         false},
        {"HEAD gets the type GET would",
         with(answer(200, 10, true),
              [](auto& in) {
                  // The 10 body bytes matter here: they are what makes a type worth sniffing, even
                  // though HEAD sends none of them.
                  in.has_content_type = false;
                  in.head_request = true;
              }),
         true},
    };
    for (const SniffCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(DecideFraming(c.in).sniff_content_type, c.sniff);
    }
}

} // namespace
} // namespace http

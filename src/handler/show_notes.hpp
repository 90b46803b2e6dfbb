// Show notes: the episode and show descriptions, typed as Markdown (CommonMark
// with GitHub's autolink and table extensions), made into HTML that is safe to
// put into any page or feed: raw HTML in the text is shown as text, links
// carry rel="nofollow ugc noopener", and only http, https and mailto links
// (http and https images) are kept; any other link keeps its text alone.
#pragma once

#include <string>
#include <string_view>

namespace handler {

// The rel every link of typed notes carries: the text is the podcaster's, the
// links it names are theirs to vouch for, and a new tab gets no opener.
inline constexpr std::string_view kNotesLinkRel = "nofollow ugc noopener";

// The HTML of `markdown`; "" for a text that is empty or only white space.
// Bytes that are not UTF-8, and control characters XML does not allow,
// become U+FFFD, so the result also goes into a feed as it is.
[[nodiscard]] std::string RenderShowNotes(std::string_view markdown);

} // namespace handler

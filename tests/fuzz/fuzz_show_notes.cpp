// Show notes: whatever Markdown a podcaster types, the HTML is valid XML
// text for the feed's CDATA, raw HTML never comes through as markup, and
// every link kept is an http, https or mailto one with our rel.
#include "handler/show_notes.hpp"
#include "handler/xml.hpp"
#include "input.hpp"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string html = handler::RenderShowNotes(fuzz::Text(data, size));
    fuzz::Check(handler::XMLCharacters(html) == html, "the notes hold what XML forbids");
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const std::string_view tag = std::string_view(html).substr(at);
        fuzz::Check(!tag.starts_with("<script") && !tag.starts_with("<iframe") &&
                        !tag.starts_with("<style"),
                    "raw HTML came through as markup");
        if (tag.starts_with("<a ")) {
            const std::string_view kRel = "<a rel=\"nofollow ugc noopener\" href=\"";
            fuzz::Check(tag.starts_with(kRel), "a link without our rel");
            std::string scheme(tag.substr(kRel.size(), tag.find(':') - kRel.size()));
            for (char& c : scheme) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            fuzz::Check(scheme == "http" || scheme == "https" || scheme == "mailto",
                        "a link of another scheme");
        }
    }
    return 0;
}

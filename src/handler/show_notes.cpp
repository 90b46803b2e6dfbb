#include "handler/show_notes.hpp"

#include "http/response.hpp"

namespace handler {

std::string ShowNotesHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        out.append(http::EscapeHTML(text.substr(0, end), http::Escaping::kAsTemplates));
        if (end == std::string_view::npos) {
            break;
        }
        // "\r\n" is one break, as a browser's form sends it.
        const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        out.append("<br>\n");
        text.remove_prefix(next);
    }
    return out;
}

} // namespace handler

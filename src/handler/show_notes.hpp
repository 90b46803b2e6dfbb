// Show notes as the listeners' pages show them: the one place that turns a
// description as typed into the HTML an episode or show page holds.
#pragma once

#include <string>
#include <string_view>

namespace handler {

// The text escaped for HTML, each line break kept as a <br>.
[[nodiscard]] std::string ShowNotesHTML(std::string_view text);

} // namespace handler

// The process log: one stream on standard error, each line stamped with the
// local date and time ("2026/07/08 09:30:00 ").
#pragma once

#include <string_view>

namespace handler {

// Writes the stamped line with a single write(2), so lines from concurrent
// threads never interleave. A trailing newline is added.
void LogLine(std::string_view message);

} // namespace handler

// The operator's commands: the same program, run with a command word, manages
// the instance on the server's database and exits.
#pragma once

#include "store/store.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace handler {

constexpr std::chrono::hours kInvitationLife{24 * 7};
constexpr std::chrono::hours kPasswordResetLife{24};

// "invite", "reset-password EMAIL" and "users", for the usage text and the dispatch.
[[nodiscard]] bool IsCommand(std::string_view word);
// The lines printed for a command line that names none of them.
[[nodiscard]] std::string CommandUsage(std::string_view program);

// Runs the command in `args` (the words after the program's name) on `store`,
// writing its result to `out` and what went wrong to `err`; the exit status:
// 0 done, 1 failed, 2 a command line that is no command.
// `link` starts every link printed ("https://podcasts.example.com").
[[nodiscard]] int RunCommand(std::span<const std::string_view> args,
                             store::Store& store,
                             std::string_view link,
                             std::ostream& out,
                             std::ostream& err);

} // namespace handler

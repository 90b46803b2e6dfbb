// A cached statement with its parameters bound in one call, for the store's
// files that read a few statements each.
#pragma once

#include "store/sqlite.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace store {

using Param = std::variant<std::int64_t, std::string_view>;

// The connection's statement for `sql` with `params` bound to 1, 2, … in
// turn; the caller holds the store's lock.
[[nodiscard]] Result<CachedStatement>
Bound(Database* db, std::string_view sql, std::initializer_list<Param> params);

} // namespace store

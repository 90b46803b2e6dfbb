// Who makes a show and how to support it: the roles of the Podcast Taxonomy
// a person may be credited with, and the checks of typed people and funding
// links before they are kept.
#pragma once

#include "store/store.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace handler {

// A show gives at most this many places to support it.
inline constexpr std::size_t kMaxFundingLinks = 3;

struct TaxonomyRole {
    std::string_view role;  // "host", as the feed writes it
    std::string_view group; // "cast"
};

// Every role of the taxonomy, grouped as it groups them.
[[nodiscard]] std::span<const TaxonomyRole> TaxonomyRoles();

// The group of `role`, or nothing when the taxonomy has no such role.
[[nodiscard]] std::optional<std::string_view> RoleGroup(std::string_view role);

// Why the person can't be credited ("Person 2 has no name."), or nothing:
// `label` ("Person", "Guest") counts them from 1.
[[nodiscard]] std::optional<std::string>
PersonProblem(std::string_view label, std::size_t index, const store::Person& person);

// Why the funding link can't be kept, or nothing.
[[nodiscard]] std::optional<std::string> FundingProblem(std::size_t index,
                                                        const store::FundingLink& link);

// Whether `url` is an absolute http or https address.
[[nodiscard]] bool WebAddress(std::string_view url);

} // namespace handler

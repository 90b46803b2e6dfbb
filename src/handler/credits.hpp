// Who makes a show and how to support it: the roles of the Podcast Taxonomy
// a person may be credited with, and the checks of typed people and funding
// links before they are kept.
#pragma once

#include "http/form.hpp"
#include "store/store.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

struct ShowCredits {
    std::vector<store::FundingLink> Funding;
    std::vector<store::Person> People;
};

// The settings form's funding rows ("funding_url_1", "funding_text_1") and
// people rows ("person_name_1", "person_role_1", "person_href_1",
// "person_img_1"), checked; or why they can't be kept.
[[nodiscard]] std::expected<ShowCredits, std::string>
ReadShowCredits(const http::FormValues& values);

// The episode form's guest rows ("guest_name_1", "guest_role_1",
// "guest_href_1", "guest_img_1"), checked; a row without a role is a guest.
[[nodiscard]] std::expected<std::vector<store::Person>, std::string>
ReadGuests(const http::FormValues& values);

// Whether `url` is an absolute http or https address.
[[nodiscard]] bool WebAddress(std::string_view url);

} // namespace handler

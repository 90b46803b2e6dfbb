// The people and funding links typed on the settings and episode forms.
#include "handler/credits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using handler::ReadGuests;
using handler::ReadShowCredits;

TEST(Credits, RowsAreReadInOrderAndEmptyOnesLeftOut) {
    // The number at the end of a key ties the fields of one row together. The second funding row
    // is listed first on purpose, and person rows jump from 2 to 10, so neither listing order nor
    // gaps may matter.
    const http::FormValues values = {
        {"funding_url_2", "https://b.example"},
        {"funding_text_2", "Second"},
        {"funding_url_1", "https://a.example"},
        {"funding_text_1", "First"},
        {"person_name_1", "Ann"},
        {"person_role_1", "co-host"},
        // A role is always sent; without a name the row is empty.
        {"person_name_2", ""},
        {"person_role_2", "host"},
        {"person_name_10", "Bob"},
        {"person_role_10", ""},
    };
    const auto credits = ReadShowCredits(values);
    ASSERT_TRUE(credits) << credits.error();
    ASSERT_EQ(credits->Funding.size(), 2U);
    EXPECT_EQ(credits->Funding[0].Text, "First");
    // Row 2 has only a role and is dropped, so row 10 becomes the second person.
    ASSERT_EQ(credits->People.size(), 2U);
    EXPECT_EQ(credits->People[0].Role, "co-host");
    EXPECT_EQ(credits->People[1].Name, "Bob");
    EXPECT_EQ(credits->People[1].Role, "host") << "a show's person without a role hosts it";
    // No role is sent at all here, and a guest gets "guest" where a show's person gets "host".
    const auto guests = ReadGuests({{"guest_name_1", "Cy"}});
    ASSERT_TRUE(guests);
    EXPECT_EQ(guests->at(0).Role, "guest");
}

TEST(Credits, RefusedWithTheReason) {
    // Messages name the row by the number in its key. In the case with four funding links each row
    // is valid alone, so only the limit of 3 can refuse it.
    const std::pair<http::FormValues, std::string_view> cases[] = {
        {{{"funding_url_1", "ftp://a.example"}, {"funding_text_1", "x"}},
         "Funding link 1 must be an http or https address."},
        {{{"funding_url_1", "https://a.example"}},
         "Funding link 1 needs the words to show for it."},
        {{{"funding_url_1", "https://a.example"},
          {"funding_text_1", "a"},
          {"funding_url_2", "https://b.example"},
          {"funding_text_2", "b"},
          {"funding_url_3", "https://c.example"},
          {"funding_text_3", "c"},
          {"funding_url_4", "https://d.example"},
          {"funding_text_4", "d"}},
         "A show has at most 3 funding links."},
        {{{"person_href_1", "https://a.example"}}, "Person 1 has no name."},
        {{{"person_name_1", "Ann"}, {"person_role_1", "overlord"}},
         "Person 1 has a role the Podcast Taxonomy does not name."},
        {{{"person_name_1", "Ann"}, {"person_img_1", "javascript:x"}},
         "Person 1's image must be an http or https address."},
        {{{"person_name_1", std::string(5000, 'a')}}, "Person 1 must be at most"},
    };
    for (const auto& [values, reason] : cases) {
        const auto credits = ReadShowCredits(values);
        ASSERT_FALSE(credits) << reason;
        // Compares the beginning only, since the reason listed for the overlong name stops before
        // the limit itself.
        EXPECT_TRUE(credits.error().starts_with(reason)) << credits.error();
    }
    // The guest form is refused in the same way, but its message says "Guest". An address without
    // a scheme is not accepted as a link.
    const auto guests = ReadGuests({{"guest_name_1", "Cy"}, {"guest_href_1", "cy.example"}});
    ASSERT_FALSE(guests);
    EXPECT_EQ(guests.error(), "Guest 1's link must be an http or https address.");
}

} // namespace

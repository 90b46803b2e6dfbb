// The caps on typed text: where each one lies, how a title is counted, and
// the message that names the field and its cap.
#include "handler/field_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using handler::FieldKind;

// "é" is two bytes and one character.
std::string accented(std::size_t characters) {
    std::string out;
    for (std::size_t i = 0; i < characters; ++i) {
        out += "\xC3\xA9";
    }
    return out;
}

TEST(FieldCaps, LieWhereTheyAreNamedAndNotAByteSooner) {
    struct Case {
        FieldKind kind;
        std::string value;
        std::optional<std::string> message;
    };

    const std::vector<Case> cases = {
        {FieldKind::Email, std::string(254, 'a'), std::nullopt},
        {FieldKind::Email, std::string(255, 'a'), "Email must be at most 254 bytes."},
        {FieldKind::Title, std::string(1000, 't'), std::nullopt},
        {FieldKind::Title, std::string(1001, 't'), "Title must be at most 1,000 characters."},
        // Counted as a person counts: 1,000 accented letters are 2,000 bytes.
        {FieldKind::Title, accented(1000), std::nullopt},
        {FieldKind::Title, accented(1001), "Title must be at most 1,000 characters."},
        {FieldKind::Description, std::string(65536, 'd'), std::nullopt},
        {FieldKind::Description,
         std::string(65537, 'd'),
         "Description must be at most 64 KiB (65,536 bytes)."},
        // Bytes, not characters, for everything but titles.
        {FieldKind::Description,
         accented(32769),
         "Description must be at most 64 KiB (65,536 bytes)."},
        {FieldKind::Text, std::string(4096, 'x'), std::nullopt},
        {FieldKind::Text, std::string(4097, 'x'), "Author must be at most 4 KiB (4,096 bytes)."},
        {FieldKind::Text, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string_view label = c.kind == FieldKind::Email         ? "Email"
                                       : c.kind == FieldKind::Title       ? "Title"
                                       : c.kind == FieldKind::Description ? "Description"
                                                                          : "Author";
        EXPECT_EQ(handler::FieldTooLong(label, c.value, c.kind), c.message)
            << label << " of " << c.value.size() << " bytes";
    }
}

} // namespace

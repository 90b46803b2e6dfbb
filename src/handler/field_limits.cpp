/*
 * Decides whether a typed value fits the cap of its kind and words the refusal when it does not.
 * FieldTooLong compares against the number in FieldCap and quotes the wording in capText; the two
 * switches state the same caps separately, so a cap has to change in both.
 */
#include "handler/field_limits.hpp"

namespace handler {

namespace {

[[nodiscard]] std::string_view capText(FieldKind kind) {
    switch (kind) {
    case FieldKind::Email:
        return "254 bytes";
    case FieldKind::Title:
        return "1,000 characters";
    case FieldKind::Description:
        return "64 KiB (65,536 bytes)";
    case FieldKind::Text:
        break;
    }
    return "4 KiB (4,096 bytes)";
}

} // namespace

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes look like 10xxxxxx. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0
        // is 80 and does not, so it adds one.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::size_t FieldCap(FieldKind kind) {
    switch (kind) {
    case FieldKind::Email:
        return 254;
    case FieldKind::Title:
        return 1000;
    case FieldKind::Description:
        return 64 * 1024;
    case FieldKind::Text:
        break;
    }
    return 4 * 1024;
}

std::optional<std::string>
FieldTooLong(std::string_view label, std::string_view value, FieldKind kind) {
    const std::size_t cap = FieldCap(kind);
    // A title over the cap in bytes may still be within it in characters.
    const bool over =
        value.size() > cap && (kind != FieldKind::Title || CharacterCount(value) > cap);
    if (!over) {
        return std::nullopt;
    }
    return std::string(label) + " must be at most " + std::string(capText(kind)) + ".";
}

} // namespace handler

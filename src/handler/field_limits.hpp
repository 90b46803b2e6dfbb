// How long a typed text may be before it is stored: each field's cap and the
// message that says so. The caps bound what one row, one feed and one page
// hold, whatever a client sends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

enum class FieldKind {
    Email,       // at most 254 bytes, the longest address mail can carry
    Title,       // at most 1,000 characters
    Description, // at most 64 KiB
    Text,        // any other typed field: at most 4 KiB
};

// Characters as a person counts them: UTF-8 continuation bytes are not counted.
[[nodiscard]] std::size_t CharacterCount(std::string_view text);

// The cap of `kind`: characters for a title, bytes for the others.
[[nodiscard]] std::size_t FieldCap(FieldKind kind);

// "Title must be at most 1,000 characters." when `value` is over the cap of
// `kind`, `label` naming the field as the form shows it; nothing otherwise.
[[nodiscard]] std::optional<std::string>
FieldTooLong(std::string_view label, std::string_view value, FieldKind kind);

} // namespace handler

/*
 * Looks up and edits header fields by a linear scan that ignores the case of names, keeping the
 * order in which fields were added.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace http {

std::string_view Headers::get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (EqualsIgnoreCase(key, name)) {
            // The view points into the stored string, so changing the list can invalidate it.
            return value;
        }
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::ranges::any_of(fields_,
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : fields_) {
        if (EqualsIgnoreCase(key, name)) {
            out.push_back(value);
        }
    }
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    // Erasing first moves a replaced field to the end. `name` and `value` must not view this
    // list's own strings, which would be gone before add copies them.
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // Room for a usual request's or answer's fields at once, rather than
    // growing (and moving every field) four times on the way.
    constexpr std::size_t kUsualFields = 16;
    if (fields_.capacity() == 0) {
        fields_.reserve(kUsualFields);
    }
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

} // namespace http

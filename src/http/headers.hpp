// An ordered list of header fields with case-insensitive names, as HTTP has them.
#pragma once

#include "http/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The value of the first field named `name`, or "" when there is none.
    [[nodiscard]] std::string_view get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const;
    // Every value of fields named `name`, in order.
    [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;

    // Replaces every field named `name` by one with `value`.
    void set(std::string_view name, std::string_view value);
    // Appends a field, keeping those of the same name.
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

} // namespace http

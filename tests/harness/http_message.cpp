/*
 * Keeps an ordered list of header fields and turns messages into text: a request into the bytes to
 * send, a response into readable test output. Lookup, replacement and removal match names through
 * EqualsIgnoreCase, while the spelling and order of the stored fields survive into the serialized
 * request. SerializeRequest asks that same list what the test supplied and fills in what is
 * absent, so a test can send its own Host or length.
 */
#include "http_message.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace itest {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F can be as plain char.
    return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (EqualsIgnoreCase(field, name)) {
            return value;
        }
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::ranges::any_of(fields_,
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [field, value] : fields_) {
        if (EqualsIgnoreCase(field, name)) {
            out.push_back(value);
        }
    }
    return out;
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// The new field goes to the end, so setting an early name moves it behind the others.
void Headers::set(std::string_view name, std::string value) {
    erase(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::ostream& operator<<(std::ostream& out, const Response& response) {
    out << response.version << ' ' << response.status << ' ' << response.reason;
    if (!response.error.empty()) {
        out << " [error: " << response.error << ']';
    }
    out << '\n';
    for (const auto& [name, value] : response.headers.fields()) {
        out << name << ": " << value << '\n';
    }
    constexpr std::size_t kShown = 2000;
    out << '\n' << response.body.substr(0, kShown);
    // A body of 2000 bytes prints whole; one of 2001 is cut and its full size appended.
    if (response.body.size() > kShown) {
        out << "... (" << response.body.size() << " bytes)";
    }
    return out;
}

std::string SerializeRequest(const Request& request, std::string_view host) {
    std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
    if (!request.headers.has("Host")) {
        head += "Host: " + std::string(host) + "\r\n";
    }
    // An empty POST therefore sends "Content-Length: 0", while a GET with no body sends no length.
    const bool needs_length = !request.body.empty() || request.method == "POST" ||
                              request.method == "PUT" || request.method == "PATCH";
    if (needs_length && !request.headers.has("Content-Length") &&
        !request.headers.has("Transfer-Encoding")) {
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : request.headers.fields()) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    return head + request.body;
}

} // namespace itest

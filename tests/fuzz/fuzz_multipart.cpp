// multipart/form-data: the first line is the Content-Type value, the rest the
// body. The body is parsed whole and again in slices of 1, 3, 7 and 20 bytes,
// with limits small enough that parts are spooled and limits are reached; both
// parses must agree. A form that takes no files must read the same text
// fields. No spool may outlive its form, nor its share of the spool budget.
#include "input.hpp"

#include "http/multipart.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::filesystem::path& spoolDir() {
    static const std::filesystem::path dir = [] {
        std::string name = (std::filesystem::temp_directory_path() / "echomill-fuzz-XXXXXX").string();
        fuzz::Check(::mkdtemp(name.data()) != nullptr, "cannot make a spool directory");
        return std::filesystem::path(name);
    }();
    return dir;
}

http::SpoolBudget& spoolBudget() {
    static http::SpoolBudget budget(256 * 1024);
    return budget;
}

http::MultipartLimits smallLimits(bool keep_files) {
    http::MultipartLimits limits;
    limits.max_parts = 8;
    limits.max_part_header_bytes = 256;
    limits.max_text_bytes = 512;
    limits.max_memory_file_part = 32;
    limits.spool_dir = spoolDir();
    limits.max_file_bytes = 64 * 1024;
    limits.keep_files = keep_files;
    limits.spool_budget = &spoolBudget();
    return limits;
}

constexpr std::size_t kMemoryBudget = 64;

std::string contentOf(const http::FormFile& file) {
    if (file.in_memory()) {
        return std::string(file.memory());
    }
    std::string content(file.size(), '\0');
    const ssize_t n = ::pread(file.spool_fd(), content.data(), content.size(), 0);
    fuzz::Check(n == static_cast<ssize_t>(content.size()), "a spool holds less than its part");
    return content;
}

// What a handler can see of a parsed form, for comparing two parses.
struct Seen {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::array<std::string, 4>> files; // name, filename, type, content
};

Seen seenOf(const http::MultipartForm& form) {
    Seen seen{form.values, {}};
    for (const auto& [name, file] : form.files) {
        const std::string content = contentOf(file);
        fuzz::Check(content.size() == file.size(), "a part's size differs from its content");
        seen.files.push_back({name, file.filename, file.content_type, content});
    }
    return seen;
}

std::optional<Seen> parse(const std::string& boundary,
                          std::string_view body,
                          std::span<const std::size_t> slices,
                          bool keep_files = true) {
    http::MultipartParser parser(boundary, kMemoryBudget, smallLimits(keep_files));
    std::size_t next = 0;
    while (!body.empty()) {
        const std::size_t n = std::min(body.size(), slices[next++ % slices.size()]);
        if (!parser.feed(body.substr(0, n))) {
            return std::nullopt;
        }
        body.remove_prefix(n);
    }
    auto form = parser.finish();
    if (!form) {
        return std::nullopt;
    }
    return seenOf(*form);
}

bool sameForm(const std::optional<Seen>& a, const std::optional<Seen>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || (a->values == b->values && a->files == b->files);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::Text(data, size);
    const std::string_view content_type = fuzz::TakeLine(input);
    auto boundary = http::MultipartBoundary(content_type);
    if (!boundary) {
        return 0;
    }
    constexpr std::array<std::size_t, 1> kWhole = {SIZE_MAX};
    constexpr std::array<std::size_t, 4> kSlices = {1, 3, 7, 20};
    const auto whole = parse(*boundary, input, kWhole);
    const auto sliced = parse(*boundary, input, kSlices);
    fuzz::Check(sameForm(whole, sliced), "slicing the body changed the parsed form");
    const auto text_only = parse(*boundary, input, kSlices, false);
    if (whole) {
        fuzz::Check(text_only.has_value(), "a form read with its files fails without them");
        fuzz::Check(text_only->files.empty(), "a form that takes no files kept one");
        fuzz::Check(text_only->values == whole->values, "dropping files changed the text fields");
    }
    fuzz::Check(std::filesystem::is_empty(spoolDir()), "a spooled file outlived its form");
    fuzz::Check(spoolBudget().used() == 0, "a form kept its share of the spool budget");
    return 0;
}

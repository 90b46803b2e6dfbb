// multipart/form-data: the first line is the Content-Type value, the rest the
// body. The body is parsed whole and again in slices of 1, 3, 7 and 20 bytes,
// with limits small enough that parts are spooled and limits are reached; both
// parses must agree, and no spooled file may outlive its form.
#include "input.hpp"

#include "http/multipart.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& spoolDir() {
    static const std::filesystem::path dir = [] {
        std::string name = (std::filesystem::temp_directory_path() / "echomill-fuzz-XXXXXX").string();
        fuzz::Check(::mkdtemp(name.data()) != nullptr, "cannot make a spool directory");
        return std::filesystem::path(name);
    }();
    return dir;
}

http::MultipartLimits smallLimits() {
    http::MultipartLimits limits;
    limits.max_parts = 8;
    limits.max_part_header_bytes = 256;
    limits.max_text_bytes = 512;
    limits.max_memory_file_part = 32;
    limits.spool_dir = spoolDir();
    return limits;
}

constexpr std::size_t kMemoryBudget = 64;

std::string contentOf(const http::FormFile& file) {
    if (file.in_memory()) {
        return std::string(file.memory());
    }
    std::ifstream in(file.spool_path(), std::ios::binary);
    fuzz::Check(static_cast<bool>(in), "a spooled part has no file");
    return std::string(std::istreambuf_iterator<char>(in), {});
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
                          std::span<const std::size_t> slices) {
    http::MultipartParser parser(boundary, kMemoryBudget, smallLimits());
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
    fuzz::Check(std::filesystem::is_empty(spoolDir()), "a spooled file outlived its form");
    return 0;
}

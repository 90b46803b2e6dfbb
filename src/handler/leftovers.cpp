#include "handler/leftovers.hpp"

#include "handler/log.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace handler {

namespace {

namespace fs = std::filesystem;

// Already as the walk spells it: relative, without an empty, "." or ".."
// segment.
[[nodiscard]] bool plainSpelling(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.back() == '/' ||
        text.find("//") != std::string_view::npos) {
        return false;
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view segment = text.substr(start, end - start);
        if (segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The path below the root that a row's text names, in the one spelling the
// tree walk produces: "./audio/a.mp3" and "audio//a.mp3" are "audio/a.mp3",
// an absolute path inside the root counts too; nothing for a path outside.
[[nodiscard]] std::optional<std::string> treeSpelling(std::string_view text,
                                                      const fs::path& absolute_root) {
    // Nearly every row spells its path as the walk does; only the others
    // pay for a path object.
    if (plainSpelling(text)) {
        return std::string(text);
    }
    fs::path path{std::string(text)};
    if (path.is_absolute()) {
        path = path.lexically_relative(absolute_root);
    }
    path = path.lexically_normal();
    std::string spelt = path.generic_string();
    if (spelt.empty() || spelt == "." || spelt.starts_with("..") || spelt.starts_with('/')) {
        return std::nullopt;
    }
    return spelt;
}

// The rows' paths, kept as sorted 64-bit hashes: a million rows take a few
// megabytes rather than the hundred their texts would. Two paths sharing a
// hash only ever keep a file that could have gone.
class NamedPaths {
public:
    explicit NamedPaths(fs::path absolute_root)
        : root_(std::move(absolute_root)) {}

    void Add(std::string_view text) {
        if (std::optional<std::string> spelt = treeSpelling(text, root_)) {
            hashes_.push_back(std::hash<std::string_view>{}(*spelt));
        }
    }

    void Seal() {
        std::ranges::sort(hashes_);
        const auto [first, last] = std::ranges::unique(hashes_);
        hashes_.erase(first, last);
        hashes_.shrink_to_fit();
    }

    [[nodiscard]] bool Has(std::string_view upload_path) const {
        return std::ranges::binary_search(hashes_, std::hash<std::string_view>{}(upload_path));
    }

private:
    fs::path root_;
    std::vector<std::size_t> hashes_;
};

} // namespace

store::Result<std::size_t>
SweepLeftovers(store::Store& store, const MediaStore& media, std::int64_t min_age_seconds) {
    std::error_code ignored;
    NamedPaths named(fs::absolute(media.Root(), ignored).lexically_normal());
    // The rows first: a file linked after they were read is younger than the
    // age the walk asks for, so it is never taken for a leftover.
    if (auto read = store.EachMediaPath([&named](std::string_view path) { named.Add(path); });
        !read) {
        return std::unexpected(std::move(read.error()));
    }
    named.Seal();
    return media.SweepUnnamed([&named](std::string_view path) { return named.Has(path); },
                              min_age_seconds);
}

void SweepLeftoversAndLog(store::Store& store, const MediaStore& media) {
    auto removed = SweepLeftovers(store, media);
    if (!removed) {
        LogLine("sweeping stored files that no row names failed: " + removed.error().message);
    } else if (*removed != 0) {
        LogLine("removed " + std::to_string(*removed) + " stored files that no row names");
    }
}

void SweepLeftoversHourly(store::Store& store, const MediaStore& media) {
    std::thread([&store, media] {
        while (true) {
            SweepLeftoversAndLog(store, media);
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }).detach();
}

} // namespace handler

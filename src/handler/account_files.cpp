#include "handler/account_files.hpp"

#include "handler/log.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsideRoot = ".deleted-accounts";

// The path below the root a stored path names ("./images/a.png" is
// "images/a.png"); nothing for one that leaves the tree or names the root.
[[nodiscard]] std::optional<fs::path> relativeInside(std::string_view upload_path) {
    if (upload_path.empty() || upload_path.front() == '/' ||
        upload_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path normal = fs::path(std::string(upload_path)).lexically_normal();
    if (normal.empty() || normal == "." || *normal.begin() == ".." ||
        *normal.begin() == kAsideRoot) {
        return std::nullopt;
    }
    return normal;
}

// Moves `from` to `to`, creating `to`'s directories; never replaces a file.
[[nodiscard]] bool moveNoReplace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) {
        return false;
    }
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Only what the server stores moves: a file, or a link (the link itself).
// Anything else where a stored file should be is refused, never taken along.
enum class Found { Nothing, Movable, Refused };

[[nodiscard]] Found lookAt(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Found::Nothing : Found::Refused;
    }
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? Found::Movable : Found::Refused;
}

[[nodiscard]] std::optional<std::int64_t> userIDOf(const std::string& name) {
    std::int64_t id = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, id);
    if (ec != std::errc() || ptr != end || id <= 0) {
        return std::nullopt;
    }
    return id;
}

// Every file under `aside` back at its place under `root`: false when some stay.
[[nodiscard]] bool putBackAll(const fs::path& root, const fs::path& aside) {
    bool all = true;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(aside, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) {
            continue;
        }
        const fs::path relative = fs::relative(it->path(), aside);
        all = moveNoReplace(it->path(), root / relative) && all;
    }
    return !ec && all;
}

} // namespace

fs::path AsideDir(const fs::path& root, std::int64_t user_id) {
    return root / std::string(kAsideRoot) / std::to_string(user_id);
}

std::expected<AsideFiles, std::string> AsideFiles::MoveAside(
    const fs::path& root, std::int64_t user_id, const std::vector<std::string>& upload_paths) {
    AsideFiles files(root, AsideDir(root, user_id));
    // What an earlier deletion left half-way is first put back, so that
    // this one starts from the whole account.
    if (fs::exists(files.aside_)) {
        if (!putBackAll(root, files.aside_)) {
            return std::unexpected(std::string(kAsideRoot) + "/" + std::to_string(user_id));
        }
    }
    for (const std::string& upload_path : upload_paths) {
        const std::optional<fs::path> relative = relativeInside(upload_path);
        if (!relative) {
            continue;
        }
        const Found found = lookAt(root / *relative);
        if (found == Found::Nothing) {
            continue;
        }
        if (found == Found::Refused || !moveNoReplace(root / *relative, files.aside_ / *relative)) {
            files.PutBack();
            return std::unexpected(upload_path);
        }
        files.moved_.push_back(relative->string());
    }
    return files;
}

void AsideFiles::PutBack() {
    bool all = true;
    for (const std::string& relative : moved_) {
        if (!moveNoReplace(aside_ / relative, root_ / relative)) {
            all = false;
            LogLine("account deletion: could not put back " + relative + " from " +
                    aside_.string());
        }
    }
    moved_.clear();
    // A file that could not go back stays aside, for the next start.
    if (all) {
        std::error_code ec;
        fs::remove_all(aside_, ec);
    }
}

bool AsideFiles::Remove() {
    std::error_code ec;
    fs::remove_all(aside_, ec);
    if (ec) {
        LogLine("account deletion: could not remove " + aside_.string() + ": " + ec.message());
        return false;
    }
    moved_.clear();
    return true;
}

std::size_t RecoverAsideFiles(const fs::path& root,
                              const std::function<store::Result<bool>(std::int64_t)>& exists) {
    std::size_t seen = 0;
    std::error_code ec;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(root / std::string(kAsideRoot), ec)) {
        const std::optional<std::int64_t> user_id = userIDOf(entry.path().filename().string());
        if (!user_id) {
            continue;
        }
        store::Result<bool> there = exists(*user_id);
        if (!there) {
            continue;
        }
        std::error_code removed;
        if (!*there || putBackAll(root, entry.path())) {
            fs::remove_all(entry.path(), removed);
        }
        ++seen;
    }
    return seen;
}

} // namespace handler

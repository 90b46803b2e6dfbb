// The stored files of an account being deleted: moved aside inside the upload
// tree before its rows go, put back when they can't go, removed once they
// have, and after a stop midway put back or removed at the next start.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace handler {

// Where an account's files wait: root/".deleted-accounts"/<user id>/, each
// under its upload path. Hidden, and outside "audio" and "images", so no
// sweep takes them for leftovers.
[[nodiscard]] std::filesystem::path AsideDir(const std::filesystem::path& root,
                                             std::int64_t user_id);

class AsideFiles {
public:
    // Moves each upload path's file aside, in one rename each: the upload
    // tree is one file system. A path that names nothing is skipped (the file
    // is gone already), as is one that is no plain path inside the tree (no
    // file of ours). Fails with the upload path that could not be moved (a
    // directory where a file should be, a rename refused), everything moved
    // until then back in place.
    [[nodiscard]] static std::expected<AsideFiles, std::string>
    MoveAside(const std::filesystem::path& root,
              std::int64_t user_id,
              const std::vector<std::string>& upload_paths);

    // Every file back under its upload path, the aside directory gone.
    void PutBack();
    // The files and the aside directory removed; false when some could not
    // be (they stay aside, for the next start to remove).
    [[nodiscard]] bool Remove();

private:
    AsideFiles(std::filesystem::path root, std::filesystem::path aside)
        : root_(std::move(root))
        , aside_(std::move(aside)) {}

    std::filesystem::path root_;
    std::filesystem::path aside_;
    std::vector<std::string> moved_; // upload paths, in the order moved
};

// At start: files of an account whose deletion a stopped process left midway
// go back where they were when the account is still there (`exists`), and
// are removed when it is not. An account whose state can't be read is left
// for the next start. Returns how many accounts were seen to.
std::size_t
RecoverAsideFiles(const std::filesystem::path& root,
                  const std::function<store::Result<bool>(std::int64_t user_id)>& exists);

} // namespace handler

// Media persistence: the upload root, the names stored files get, uploads put
// in place whole (unnamed temporary files linked in only when complete and
// flushed), removal inside the tree, the cover replace, and the start-up sweep
// of temporary names a crash left behind. Handlers ask it; they never touch
// spool paths or descriptors.
#pragma once

#include "handler/error.hpp"
#include "handler/files.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

namespace s3 {
class Client;
} // namespace s3

// Keeps only a-z, 0-9, '.' and '-' of the last path element, upper case lowered.
[[nodiscard]] std::string sanitizeFilename(std::string_view name);

// What a full disk tells the podcaster.
inline constexpr std::string_view kNoSpaceMessage = "Not enough disk space to store the upload.";

// A file system's size and the bytes this process may still write on it.
struct FileSystemRoom {
    std::uint64_t size = 0;
    std::uint64_t available = 0;
};

// How the room of the file system holding a path is read; tests give their own.
using RoomReader = std::function<std::optional<FileSystemRoom>(const std::filesystem::path&)>;

// statvfs(2) of `path`; nothing when it can't be read.
[[nodiscard]] std::optional<FileSystemRoom> ReadRoom(const std::filesystem::path& path);

// The room kept free on the file system of one path (the last twentieth, at
// most 256 MiB, as for spools and stored files), asked before a write that
// would grow what is stored there.
class DiskReserve {
public:
    // Watches nothing: every write fits.
    DiskReserve() = default;
    explicit DiskReserve(std::filesystem::path on, RoomReader read = ReadRoom);

    // NoSpace when `bytes` more would eat into the room kept free. A file
    // system whose room can't be read is not refused on a guess.
    [[nodiscard]] Result<void> Ensure(std::uint64_t bytes) const;

    // Whether less than the kept room is free already.
    [[nodiscard]] bool Short() const { return !Ensure(0); }

private:
    std::filesystem::path on_;
    RoomReader read_;
};

// Nanoseconds since the Unix epoch: the clock that names stored uploads.
using UploadClock = std::function<std::int64_t()>;

[[nodiscard]] std::int64_t RealtimeNanos();

// A complete, flushed file in its target directory that has no name yet (or,
// where the file system has no unnamed files, a hidden temporary one). Dropped
// without being placed, it leaves nothing behind.
class StagedFile {
public:
    StagedFile(UniqueFd fd, std::filesystem::path dir, std::string temp_name);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    [[nodiscard]] int fd() const { return fd_.get(); }

    // Gives the file `name` in its directory unless that name is taken:
    // true when placed, false when taken.
    [[nodiscard]] Result<bool> LinkNew(std::string_view name);
    // Gives the file `name`, replacing whatever file had it, in one step.
    [[nodiscard]] Result<void> Replace(std::string_view name);

private:
    [[nodiscard]] int linkTo(const std::filesystem::path& target) const;

    UniqueFd fd_;
    std::filesystem::path dir_;
    std::string temp_name_; // empty for an unnamed file
    bool placed_ = false;
};

// Charges the spools of r's form to the signed-in account, whose share of
// the server's spool budget is then a quarter at most.
void ChargeSpoolsToAccount(http::Request& r);

// The account's stored media as the quota counts it: its audio rows' sizes,
// and its images (episode images and cover) as the upload tree holds them.
[[nodiscard]] Result<std::uint64_t>
StoredMediaBytes(store::Store& store, const std::filesystem::path& upload_root, std::int64_t user);

// Striped locks for rows by id: two requests on one row wait for each other,
// requests on other rows (nearly always) do not.
class RowLocks {
public:
    [[nodiscard]] std::unique_lock<std::mutex> Hold(std::int64_t id) {
        return std::unique_lock(stripes_[static_cast<std::uint64_t>(id) % stripes_.size()]);
    }

private:
    std::array<std::mutex, 64> stripes_;
};

class MediaStore {
public:
    explicit MediaStore(std::filesystem::path root, UploadClock clock = RealtimeNanos);

    [[nodiscard]] const std::filesystem::path& Root() const { return root_; }

    // Episode media (audio and images) are kept in `bucket` from now on;
    // the podcast covers, small and replaced under one name, stay beneath
    // the root. Null goes back to the disk.
    void UseBucket(std::shared_ptr<const s3::Client> bucket) { bucket_ = std::move(bucket); }

    // The bucket media are kept in, or null when they are on the disk.
    [[nodiscard]] const s3::Client* Bucket() const { return bucket_.get(); }

    // Whether `upload_path` is kept in the bucket rather than beneath the root.
    [[nodiscard]] bool InBucket(std::string_view upload_path) const;

    // The stored file's size in bytes, or nothing when it can't be read.
    [[nodiscard]] std::optional<std::uint64_t> Size(std::string_view upload_path) const;

    // A new file under root/category named "<nanoseconds>_<cleaned name>",
    // never replacing one; the upload path "audio/…". A failure leaves
    // nothing at any final name.
    [[nodiscard]] Result<std::string> StoreUpload(const http::FormFile& file,
                                                  std::string_view category);

    // The upload written whole into root/category, not yet named. A spool on
    // the same file system is used as it stands unless `copy` is set.
    [[nodiscard]] Result<StagedFile>
    Stage(const http::FormFile& file, std::string_view category, bool copy = false);

    // Gives the complete file `from` (on the same file system, under the
    // root) a new stored name under root/category made from `client_name`,
    // as StoreUpload names uploads: the upload path "audio/…".
    [[nodiscard]] Result<std::string> PlaceFile(const std::filesystem::path& from,
                                                std::string_view category,
                                                std::string_view client_name) const;

    // Removes root/upload_path when it is a plain relative path inside the
    // tree; failures are ignored (the file may be gone already).
    void Remove(std::string_view upload_path) const;
    // Gives the stored file another extension in its directory, never
    // replacing a file: the new upload path, or nothing when that name is
    // taken or the path is not a plain one inside the tree.
    [[nodiscard]] std::optional<std::string> ChangeExtension(std::string_view upload_path,
                                                             std::string_view extension) const;
    // Whether two upload paths name one file, as "images/a.png" and "./images/a.png" do.
    [[nodiscard]] bool SameFile(std::string_view a, std::string_view b) const;

    // Removes what earlier runs killed mid-way left: named spools in
    // `spool_dir` and hidden temporaries in the categories under the root.
    void SweepTemporaries(const std::filesystem::path& spool_dir) const;

    // Removes the files in "audio", "images", "chapters" and "transcripts"
    // named as this server names
    // what it stores that `named` (an upload path, as the tree spells it)
    // does not claim and that nothing has linked or renamed for
    // `min_age_seconds`: uploads whose row was never written or lost its
    // claim. Returns how many went.
    [[nodiscard]] std::size_t SweepUnnamed(const std::function<bool(std::string_view)>& named,
                                           std::int64_t min_age_seconds) const;

private:
    [[nodiscard]] Result<std::string> storeInBucket(const http::FormFile& file,
                                                    std::string_view category) const;
    [[nodiscard]] std::size_t sweepBucket(const std::function<bool(std::string_view)>& named,
                                          std::int64_t min_age_seconds) const;

    std::filesystem::path root_;
    UploadClock clock_;
    std::shared_ptr<const s3::Client> bucket_;
};

// Whether `name` (the last element of an upload path) is a cover's:
// "podcast<user id>.<ext>", kept under one name across replacements.
[[nodiscard]] bool IsCoverName(std::string_view name);
// Whether `upload_path` is a cover's: "images/" and a cover's name.
[[nodiscard]] bool IsCoverPath(std::string_view upload_path);

} // namespace handler

// Media persistence: the upload root, the names stored files get, uploads put
// in place whole (unnamed temporary files linked in only when complete and
// flushed), removal inside the tree, the cover replace, and the start-up sweep
// of temporary names a crash left behind. Handlers ask it; they never touch
// spool paths or descriptors.
#pragma once

#include "handler/files.hpp"
#include "http/multipart.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

// Keeps only a-z, 0-9, '.' and '-' of the last path element, upper case lowered.
[[nodiscard]] std::string sanitizeFilename(std::string_view name);

// What a full disk tells the podcaster.
inline constexpr std::string_view kNoSpaceMessage = "Not enough disk space to store the upload.";

struct MediaError {
    enum class Kind { NoSpace, Other };
    Kind kind = Kind::Other;
    // Names files relative to the upload root, never by their absolute path.
    std::string message;
    int os_error = 0; // the errno behind it, when there is one

    [[nodiscard]] bool no_space() const { return kind == Kind::NoSpace; }
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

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
    [[nodiscard]] MediaResult<bool> LinkNew(std::string_view name);
    // Gives the file `name`, replacing whatever file had it, in one step.
    [[nodiscard]] MediaResult<void> Replace(std::string_view name);

private:
    [[nodiscard]] int linkTo(const std::filesystem::path& target) const;

    UniqueFd fd_;
    std::filesystem::path dir_;
    std::string temp_name_; // empty for an unnamed file
    bool placed_ = false;
};

class MediaStore {
public:
    explicit MediaStore(std::filesystem::path root, UploadClock clock = RealtimeNanos);

    [[nodiscard]] const std::filesystem::path& Root() const { return root_; }

    // A new file under root/category named "<nanoseconds>_<cleaned name>",
    // never replacing one; the upload path "audio/…". A failure leaves
    // nothing at any final name.
    [[nodiscard]] MediaResult<std::string> StoreUpload(const http::FormFile& file,
                                                       std::string_view category);

    // The upload written whole into root/category, not yet named. A spool on
    // the same file system is used as it stands unless `copy` is set.
    [[nodiscard]] MediaResult<StagedFile>
    Stage(const http::FormFile& file, std::string_view category, bool copy = false);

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

private:
    std::filesystem::path root_;
    UploadClock clock_;
};

} // namespace handler

// multipart/form-data: a streaming parser that keeps text fields and small files
// in memory and spools larger files to unnamed temporary files, within a budget
// per form and one shared by the whole server.
#pragma once

#include "http/body.hpp"
#include "http/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http {

// The name of a spool on a file system without unnamed files; it is unlinked at
// once, and the start-up sweep removes one that a crash left behind.
inline constexpr std::string_view kSpoolPrefix = "echomill-upload-";

// The room left free on a file system of this size: spools and stored uploads
// never take the last of it, so the database and what is stored can still grow.
[[nodiscard]] std::uint64_t RoomToKeep(std::uint64_t file_system_bytes);

// The bytes spools may still take on the file system `limits` spool to,
// beside its kept room; nothing when it can't be read.
struct MultipartLimits;
[[nodiscard]] std::optional<std::uint64_t> SpoolRoom(const MultipartLimits& limits);

// Fails with NoSpace when writing `bytes` more on fd's file system would eat
// into the room kept free.
[[nodiscard]] Result<void> EnsureRoom(int fd, std::uint64_t bytes);
// The free bytes above the kept room on the file system of `fd`; nullopt
// when it can't be told.
[[nodiscard]] std::optional<std::uint64_t> RoomAboveKept(int fd);

// The spool space of the whole server: every form's spooled bytes together stay
// under a cap and never eat into the room kept free on the spool's file system,
// and no one owner (an account) holds more than a quarter of the cap (with no
// cap, a quarter of what the spools could hold now: what they hold and the
// room left above the kept room), so one account's uploads held open can't
// make everybody else's fail. One upload of an account at a time (its
// oldest still arriving) is bounded by the disk alone, so a file of any size
// is taken; what it holds counts against the share of the others.
class SpoolBudget {
public:
    // The process's spools are bounded by the disk's kept room alone: an
    // upload of any size the operator allows fits while the disk has room.
    static constexpr std::uint64_t kDefaultMaxTotal = std::numeric_limits<std::uint64_t>::max();
    // Spools charged to nobody in particular share only the whole cap.
    static constexpr std::uint64_t kNoOwner = 0;

    explicit SpoolBudget(std::uint64_t max_total);
    SpoolBudget(const SpoolBudget&) = delete;
    SpoolBudget& operator=(const SpoolBudget&) = delete;

    // The budget of requests whose limits name no other.
    [[nodiscard]] static SpoolBudget& Process();

    // Takes `bytes` more for a spool open as `fd`, charged to `owner` for
    // the form `holder` (a number no other form has; 0: none in particular);
    // NoSpace when they don't fit in the cap or in the owner's share.
    [[nodiscard]] Result<void>
    reserve(int fd, std::uint64_t bytes, std::uint64_t owner = kNoOwner, std::uint64_t holder = 0);
    void
    release(std::uint64_t bytes, std::uint64_t owner = kNoOwner, std::uint64_t holder = 0) noexcept;

    [[nodiscard]] std::uint64_t used() const { return used_.load(); }

    [[nodiscard]] std::uint64_t used_by(std::uint64_t owner) const;

    // The most one owner may hold at once, given the room left above the
    // kept room on the spools' file system.
    [[nodiscard]] std::uint64_t owner_share(std::uint64_t room) const;

private:
    // What one owner holds, and the form of it bounded by the disk alone.
    struct Holding {
        std::uint64_t bytes = 0;
        std::uint64_t unbounded_holder = 0;
    };

    [[nodiscard]] bool
    takeShare(std::uint64_t owner, std::uint64_t bytes, std::uint64_t share, std::uint64_t holder);
    void giveShare(std::uint64_t owner, std::uint64_t bytes, std::uint64_t holder) noexcept;

    const std::uint64_t max_total_;
    std::atomic<std::uint64_t> used_{0};
    // Only owners holding something: an entry goes when its last byte does.
    mutable std::mutex owners_mutex_;
    std::unordered_map<std::uint64_t, Holding> owners_;
};

// The share of a SpoolBudget one form holds, given back when the form goes.
class SpoolLease {
public:
    SpoolLease() = default;
    SpoolLease(const SpoolLease&) = delete;
    SpoolLease& operator=(const SpoolLease&) = delete;
    SpoolLease(SpoolLease&& other) noexcept;
    SpoolLease& operator=(SpoolLease&& other) noexcept;
    ~SpoolLease();

    // Grows the share to at least `total` bytes, charged to `owner` (no
    // budget: nothing to do).
    [[nodiscard]] Result<void> cover(SpoolBudget* budget,
                                     int fd,
                                     std::uint64_t total,
                                     std::uint64_t owner = SpoolBudget::kNoOwner);

private:
    void giveBack() noexcept;

    SpoolBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t owner_ = SpoolBudget::kNoOwner;
    // Which form the budget is told it is; taken at the first cover.
    std::uint64_t holder_ = 0;
};

// A bound on one form's file bytes kept by someone else (an account's room
// for stored media), asked as the files grow past what it granted.
class FileAllowance {
public:
    virtual ~FileAllowance() = default;
    // Grants the form's files at least `total` bytes in all: the total now
    // granted, or the reason they can't have it.
    [[nodiscard]] virtual Result<std::uint64_t> cover(std::uint64_t total) = 0;
};

// The parser's own limits. Tests use tiny ones.
struct MultipartLimits {
    std::size_t max_parts = 1000;
    std::size_t max_part_header_bytes = 16 * 1024;
    // All text fields of one form together.
    std::size_t max_text_bytes = 10 * 1024 * 1024;
    // A file part larger than this is spooled to disk even while the memory
    // budget would hold it, so that memory stays flat for any upload.
    std::size_t max_memory_file_part = 1024 * 1024;
    // Where spooled file parts go; empty means $TMPDIR or /tmp.
    std::filesystem::path spool_dir;
    // All file parts of one form together; beyond it the form is TooLarge.
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
    // The whole body, framing and text included; beyond it the form is TooLarge.
    std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    // Asked before the files grow past what it granted; nullptr: no bound.
    FileAllowance* file_allowance = nullptr;
    // False for forms that take no files: file parts are read and dropped,
    // never held or spooled.
    bool keep_files = true;
    // Shared by every form that spools; nullptr means no shared cap.
    SpoolBudget* spool_budget = &SpoolBudget::Process();
    // Whose share of the budget the spools are charged to (an account's id).
    std::uint64_t spool_owner = SpoolBudget::kNoOwner;
};

// One uploaded file of a form. Its bytes are either in memory or in a spooled
// temporary file without a name, which closes with the FormFile.
class FormFile {
public:
    struct Spool {
        int fd = -1;
        bool linkable = false;
    };

    FormFile() = default;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;
    FormFile(FormFile&& other) noexcept;
    FormFile& operator=(FormFile&& other) noexcept;
    ~FormFile();

    std::string filename;     // as the client sent it
    std::string content_type; // the part's Content-Type, possibly empty

    [[nodiscard]] std::uint64_t size() const { return size_; }

    [[nodiscard]] bool in_memory() const { return spool_fd_ < 0; }

    // The content, when it is held in memory.
    [[nodiscard]] std::string_view memory() const { return memory_; }

    // The spooled file, open for reading and writing, or -1 when in memory.
    [[nodiscard]] int spool_fd() const { return spool_fd_; }

    // Whether the spool is an unnamed file (O_TMPFILE) that linkat can name.
    [[nodiscard]] bool spool_linkable() const { return linkable_; }

    // Parser side.
    void append_memory(std::string_view bytes);
    // Takes ownership of `fd`, which holds `size` bytes.
    void set_spool(int fd, std::uint64_t size, bool linkable);

    void add_size(std::uint64_t n) { size_ += n; }

    std::string take_memory() { return std::move(memory_); }

private:
    void closeSpool() noexcept;

    std::string memory_;
    int spool_fd_ = -1;
    bool linkable_ = false;
    std::uint64_t size_ = 0;
};

class MultipartForm {
public:
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, FormFile>> files;
    // The spool space the files hold, given back with the form.
    SpoolLease lease;

    // The first value of a text field, or nullptr.
    [[nodiscard]] const std::string* value(std::string_view name) const;
    // The first file part of that name that carries a file name, or nullptr.
    [[nodiscard]] FormFile* file(std::string_view name);
};

// The fewest file bytes a form body of `body_bytes` carries within `limits`:
// what its text and framing can't account for.
[[nodiscard]] std::uint64_t MultipartFilesAtLeast(std::uint64_t body_bytes,
                                                  const MultipartLimits& limits);

// The boundary parameter of a multipart/form-data Content-Type.
[[nodiscard]] Result<std::string> MultipartBoundary(std::string_view content_type);

// Incremental parser: feed it the body in pieces of any size, then finish().
class MultipartParser {
public:
    MultipartParser(const std::string& boundary, std::size_t memory_budget, MultipartLimits limits);
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;
    ~MultipartParser();

    [[nodiscard]] Result<void> feed(std::string_view bytes);
    // Succeeds only after the closing boundary was seen.
    [[nodiscard]] Result<MultipartForm> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the whole body from `body` through a MultipartParser.
[[nodiscard]] Result<MultipartForm> ParseMultipart(BodySource& body,
                                                   std::string_view content_type,
                                                   std::size_t memory_budget,
                                                   const MultipartLimits& limits);

} // namespace http

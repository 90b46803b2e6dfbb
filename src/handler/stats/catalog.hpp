// The episode behind each counted file, looked up when the file is first
// counted: one indexed query by its upload path, and one read of the file's
// first bytes for the length of its ID3v2 tag, which no row keeps. Entries
// are kept, a bounded number, the least recently counted leaving first; when
// the database changes, each is checked again (one query) on its next use,
// so an edited or deleted episode never counts under the facts it had.
#pragma once

#include "handler/stats/counter.hpp"
#include "handler/stats/record.hpp"
#include "http/fd.hpp"
#include "store/store.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace handler::stats {

// A stored file's size and its first bytes (kHeadBytes at most, enough for
// the ID3v2 header), read from where files are kept when that isn't the disk.
struct StoredHead {
    std::uint64_t size = 0;
    std::string first_bytes;
};

inline constexpr std::size_t kHeadBytes = 10;
using HeadReader = std::function<std::optional<StoredHead>(std::string_view upload_path)>;

class Catalog {
public:
    // What counting needs of a file: its size and its ID3v2 tag's length.
    struct FileHead {
        std::uint64_t size = 0;
        std::uint64_t tag_bytes = 0;
    };

    // Database work and file reads done so far, for tests to count.
    struct Work {
        std::uint64_t lookups = 0;    // queries for the episode behind a path
        std::uint64_t file_reads = 0; // files opened for their tag
    };

    // `read_head`, when set, reads the files instead of the upload root.
    Catalog(store::Store& store,
            std::filesystem::path upload_root,
            std::size_t capacity,
            HeadReader read_head = {});

    // Starts a round of lookups against the database as it is now: what was
    // checked before a change is checked again before its next use.
    void Refresh();

    // The facts of the episode whose audio the record's file is; nullptr
    // when no episode has that file. While the database can't be read, what
    // was known last.
    [[nodiscard]] const EpisodeFacts* FactsFor(const DownloadRecord& record);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

    // Any thread may ask, while another looks up.
    [[nodiscard]] Work work() const { return {lookups_.load(), file_reads_.load()}; }

private:
    struct Entry {
        std::uint64_t path_hash = 0;
        std::string path; // as requested; its beginning only when `cut`
        bool cut = false;
        std::optional<EpisodeFacts> facts; // nullopt: no episode has the file
        // What the file's own facts were read for, to read them only once.
        std::string audio_path;
        std::optional<std::int64_t> stored_size;
        std::uint64_t file_size = 0;
        std::uint64_t tag_bytes = 0;
        std::uint64_t checked_version = 0;
        bool checked = false;
    };

    [[nodiscard]] Entry* find(const DownloadRecord& record);
    [[nodiscard]] Entry& insert(const DownloadRecord& record);
    // The episode behind the entry's path; nullopt for none.
    [[nodiscard]] store::Result<std::optional<store::Episode>> lookUp(const Entry& entry);
    // Makes the facts of `episode`; false when its file can't be read now.
    [[nodiscard]] bool describe(Entry& entry, const store::Episode& episode);
    [[nodiscard]] std::optional<FileHead> readFileHead(const std::string& audio_path);

    store::Store& store_;
    const std::filesystem::path upload_root_;
    const HeadReader read_head_;
    const std::size_t capacity_;
    http::Fd root_; // opened on first need
    std::optional<std::uint64_t> version_;
    std::list<Entry> entries_; // most recently used first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_hash_;
    std::atomic<std::uint64_t> lookups_{0};
    std::atomic<std::uint64_t> file_reads_{0};
};

} // namespace handler::stats

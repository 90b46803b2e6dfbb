#include "handler/stats/catalog.hpp"

#include "http/open_beneath.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler::stats {

namespace {

// Rows sharing the beginning of a path cut short, of which the hash picks one.
constexpr std::int64_t kPrefixCandidates = 64;
// A length from another tool's row that milliseconds could not hold is no length.
constexpr std::int64_t kLongestSeconds = std::numeric_limits<std::int64_t>::max() / 1000;

std::int64_t unixMillis(const store::Time& time) {
    return time.seconds * 1000 + time.nanos / 1'000'000;
}

using FileHead = Catalog::FileHead;

// The size and the ID3v2 tag length of the regular file `relative` beneath
// the upload root; nullopt when it can't be read. Never waits on a special
// file a row might name, never leaves the tree.
std::optional<FileHead> readHead(int root, std::string_view relative) {
    auto fd = http::OpenBeneath(root, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::array<unsigned char, 10> head{};
    const ssize_t got = ::pread(fd->get(), head.data(), head.size(), 0);
    if (got < 0) {
        return std::nullopt;
    }
    return FileHead{.size = static_cast<std::uint64_t>(st.st_size),
                    .tag_bytes =
                        Id3v2TagSize(std::span(head.data(), static_cast<std::size_t>(got)))};
}

} // namespace

Catalog::Catalog(store::Store& store,
                 std::filesystem::path upload_root,
                 std::size_t capacity,
                 HeadReader read_head)
    : store_(store)
    , upload_root_(std::move(upload_root))
    , read_head_(std::move(read_head))
    , capacity_(std::max<std::size_t>(capacity, 1)) {}

void Catalog::Refresh() {
    // Unreadable now: the entries stay as they were checked last.
    if (auto version = store_.DataVersion()) {
        version_ = *version;
    }
}

const EpisodeFacts* Catalog::FactsFor(const DownloadRecord& record) {
    Entry* entry = find(record);
    if (entry == nullptr) {
        entry = &insert(record);
    } else if (entry->checked && version_ && entry->checked_version == *version_) {
        return entry->facts ? &*entry->facts : nullptr;
    }
    auto episode = lookUp(*entry);
    if (!episode) {
        return entry->facts ? &*entry->facts : nullptr;
    }
    bool settled = true;
    if (!*episode) {
        entry->facts.reset();
    } else {
        settled = describe(*entry, **episode);
    }
    // A file that could not be read is tried again on its next use.
    if (settled && version_) {
        entry->checked = true;
        entry->checked_version = *version_;
    }
    return entry->facts ? &*entry->facts : nullptr;
}

Catalog::Entry* Catalog::find(const DownloadRecord& record) {
    auto found = by_hash_.find(record.path_hash);
    if (found == by_hash_.end()) {
        return nullptr;
    }
    Entry& entry = *found->second;
    if (entry.cut != record.path.cut || entry.path != record.path.view()) {
        return nullptr; // another path with the same hash
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return &entry;
}

Catalog::Entry& Catalog::insert(const DownloadRecord& record) {
    if (auto same_hash = by_hash_.find(record.path_hash); same_hash != by_hash_.end()) {
        entries_.erase(same_hash->second);
        by_hash_.erase(same_hash);
    }
    if (entries_.size() >= capacity_) {
        by_hash_.erase(entries_.back().path_hash);
        entries_.pop_back();
    }
    Entry entry;
    entry.path_hash = record.path_hash;
    entry.path = std::string(record.path.view());
    entry.cut = record.path.cut;
    entries_.push_front(std::move(entry));
    by_hash_[record.path_hash] = entries_.begin();
    return entries_.front();
}

store::Result<std::optional<store::Episode>> Catalog::lookUp(const Entry& entry) {
    ++lookups_;
    if (!entry.cut) {
        auto episode = store_.EpisodeByAudioPath(entry.path);
        if (episode) {
            return std::optional<store::Episode>(*std::move(episode));
        }
        if (episode.error().not_found()) {
            return std::nullopt;
        }
        return std::unexpected(std::move(episode.error()));
    }
    auto candidates = store_.EpisodesByAudioPathPrefix(entry.path, kPrefixCandidates);
    if (!candidates) {
        return std::unexpected(std::move(candidates.error()));
    }
    for (store::Episode& episode : *candidates) {
        if (TextHash(episode.AudioPath) == entry.path_hash) {
            return std::optional<store::Episode>(std::move(episode));
        }
    }
    return std::nullopt;
}

std::optional<Catalog::FileHead> Catalog::readFileHead(const std::string& audio_path) {
    if (read_head_) {
        ++file_reads_;
        const std::optional<StoredHead> stored = read_head_(audio_path);
        if (!stored) {
            return std::nullopt;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(stored->first_bytes.data());
        return FileHead{.size = stored->size,
                        .tag_bytes = Id3v2TagSize(std::span(bytes, stored->first_bytes.size()))};
    }
    if (!root_.valid()) {
        root_.reset(::open(upload_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root_.valid()) {
        return std::nullopt;
    }
    ++file_reads_;
    return readHead(root_.get(), audio_path);
}

bool Catalog::describe(Entry& entry, const store::Episode& episode) {
    // The tag is the file's; read again only when the row names another file.
    const bool same_file = entry.facts && entry.audio_path == episode.AudioPath &&
                           entry.stored_size == episode.Audio.Size;
    if (!same_file) {
        entry.facts.reset();
        const std::optional<FileHead> head = readFileHead(episode.AudioPath);
        if (!head) {
            return false;
        }
        entry.audio_path = episode.AudioPath;
        entry.stored_size = episode.Audio.Size;
        entry.file_size = head->size;
        entry.tag_bytes = head->tag_bytes;
    }
    const std::optional<std::int64_t> stored = episode.Audio.Size;
    const std::int64_t seconds =
        std::clamp<std::int64_t>(episode.Audio.Duration.value_or(0), 0, kLongestSeconds);
    entry.facts = EpisodeFacts{
        // The size the row keeps is the one the feed announces; a row without
        // one has the file's own.
        .episode_id = episode.ID,
        .podcast_id = episode.UserID,
        .size = stored && *stored > 0 ? static_cast<std::uint64_t>(*stored) : entry.file_size,
        .duration_ms = seconds * 1000,
        .tag_bytes = entry.tag_bytes,
        // A draft is never public: every download of it comes before publication.
        .published_ms = episode.Draft ? std::numeric_limits<std::int64_t>::max()
                                      : unixMillis(episode.PublishedAt),
    };
    return true;
}

} // namespace handler::stats

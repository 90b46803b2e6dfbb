#include "handler/feed_cache.hpp"

#include "http/content_coding.hpp"

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace handler {

namespace {

// What an entry costs beyond its documents: the key twice, the list node,
// the map nodes and the document object.
constexpr std::size_t kEntryOverhead = 256;

// The document's entity tag: a hash of its bytes and their count. A feed is
// hashed once per change and can be megabytes: a hash that takes eight
// bytes at a step, where a byte-wise one took a tenth of a cold build.
std::string feedTag(std::string_view bytes) {
    return fmt::format("\"{:016x}-{:x}\"", std::hash<std::string_view>{}(bytes), bytes.size());
}

// Whether the document is out of date at `now` with no row changing.
bool dueBy(const FeedDocument& document, std::int64_t now) {
    const std::optional<std::int64_t> expires_at = document.ExpiresAt();
    return expires_at && now >= *expires_at;
}

} // namespace

FeedDocument::FeedDocument(std::string body, std::optional<std::int64_t> expires_at)
    : size_(body.size())
    , expires_at_(expires_at)
    , etag_(feedTag(body))
    , gzip_etag_(etag_) {
    gzip_etag_.insert(gzip_etag_.size() - 1, "-gzip");
    // Made on the build's path, once per change of the show: the fastest
    // level keeps a cold feed near a millisecond, for a quarter more bytes
    // than the hardest.
    if (auto gzip = http::GzipCompress(body, http::kGzipFastest)) {
        gzip_ = *std::move(gzip);
        return;
    }
    body_ = std::move(body);
    body_->shrink_to_fit();
    body_bytes_.store(body_->capacity());
    std::call_once(body_once_, [] {});
}

FeedDocument::FeedDocument(MovedTag, std::string feed_url)
    : size_(0)
    , moved_to_(std::move(feed_url)) {
    body_.emplace();
    std::call_once(body_once_, [] {});
}

std::shared_ptr<const FeedDocument> FeedDocument::Moved(std::string feed_url) {
    return std::shared_ptr<const FeedDocument>(new FeedDocument(MovedTag{}, std::move(feed_url)));
}

const std::string* FeedDocument::Body(std::size_t* made) const {
    std::call_once(body_once_, [&] {
        auto unpacked = http::GzipDecompress(*gzip_, size_);
        if (!unpacked) {
            return;
        }
        body_ = *std::move(unpacked);
        body_bytes_.store(body_->capacity());
        if (made != nullptr) {
            *made = body_->capacity();
        }
    });
    return body_ ? &*body_ : nullptr;
}

std::size_t FeedDocument::Bytes() const {
    return (gzip_ ? gzip_->capacity() : 0) + moved_to_.capacity() + etag_.capacity() +
           gzip_etag_.capacity() + body_bytes_.load();
}

FeedCache::FeedCache(std::size_t budget_bytes)
    : budget_(budget_bytes) {}

FeedCache::Answer FeedCache::Get(const std::string& slug, std::int64_t now, const Build& build) {
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(slug); found != entries_.end() && found->second.current) {
        if (!dueBy(*found->second.document, now)) {
            recent_.splice(recent_.begin(), recent_, found->second.recent);
            return found->second.document;
        }
        found->second.current = false;
    }
    if (auto flying = flights_.find(slug);
        flying != flights_.end() && flying->second->generation == generation_) {
        std::shared_future<Answer> answer = flying->second->answer;
        lock.unlock();
        Answer shared = answer.get();
        // Begun at an earlier second, the build may have read the rows before
        // an episode came due at this one: then this caller builds anew.
        if (shared && dueBy(**shared, now)) {
            return Get(slug, now, build);
        }
        return shared;
    }
    auto flight = std::make_shared<Flight>(generation_);
    flights_[slug] = flight;
    lock.unlock();
    return runBuild(slug, flight, build);
}

FeedCache::Answer FeedCache::runBuild(const std::string& slug,
                                      const std::shared_ptr<Flight>& flight,
                                      const Build& build) {
    // However the build ends, this flight leaves the table, so that the next
    // caller starts a build of its own rather than waiting on a dead one.
    struct Landing {
        FeedCache& cache;
        const std::string& slug;
        const std::shared_ptr<Flight>& flight;

        ~Landing() {
            const std::lock_guard lock(cache.mutex_);
            if (auto found = cache.flights_.find(slug);
                found != cache.flights_.end() && found->second == flight) {
                cache.flights_.erase(found);
            }
        }
    };

    Answer answer;
    {
        const Landing landing{*this, slug, flight};
        store::Result<Built> built = build();
        builds_.fetch_add(1);
        const std::lock_guard lock(mutex_);
        if (built) {
            if (flight->generation == generation_) {
                keep(slug, *built);
            }
            answer = built->document;
        } else {
            if (built.error().not_found()) {
                erase(slug);
            }
            answer = std::unexpected(std::move(built.error()));
        }
    }
    flight->promise.set_value(answer);
    return answer;
}

void FeedCache::keep(const std::string& slug, const Built& built) {
    // One show has one slug: a document under the one it had is stale.
    if (auto owned = slug_of_.find(built.user_id);
        owned != slug_of_.end() && owned->second != slug) {
        erase(std::string(owned->second));
    }
    erase(slug);
    recent_.push_front(slug);
    Entry entry{.document = built.document,
                .user_id = built.user_id,
                .bytes = built.document->Bytes() + slug.capacity() * 2 + kEntryOverhead,
                .current = true,
                .recent = recent_.begin()};
    bytes_ += entry.bytes;
    entries_.emplace(slug, std::move(entry));
    slug_of_[built.user_id] = slug;
    evictOverBudget();
}

void FeedCache::erase(const std::string& slug) {
    auto found = entries_.find(slug);
    if (found == entries_.end()) {
        return;
    }
    bytes_ -= found->second.bytes;
    recent_.erase(found->second.recent);
    if (auto owned = slug_of_.find(found->second.user_id);
        owned != slug_of_.end() && owned->second == slug) {
        slug_of_.erase(owned);
    }
    entries_.erase(found);
}

void FeedCache::evictOverBudget() {
    while (bytes_ > budget_ && !recent_.empty()) {
        erase(std::string(recent_.back()));
    }
}

FeedCache::Document FeedCache::Last(const std::string& slug) {
    const std::lock_guard lock(mutex_);
    auto found = entries_.find(slug);
    return found == entries_.end() ? nullptr : found->second.document;
}

void FeedCache::Forget(std::span<const std::int64_t> user_ids) {
    const std::lock_guard lock(mutex_);
    ++generation_;
    for (std::int64_t user_id : user_ids) {
        if (auto owned = slug_of_.find(user_id); owned != slug_of_.end()) {
            if (auto found = entries_.find(owned->second); found != entries_.end()) {
                found->second.current = false;
            }
        }
    }
}

void FeedCache::ForgetAll() {
    const std::lock_guard lock(mutex_);
    ++generation_;
    for (auto& [slug, entry] : entries_) {
        entry.current = false;
    }
}

void FeedCache::Grew(const std::string& slug, const FeedDocument* document, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    auto found = entries_.find(slug);
    if (found == entries_.end() || found->second.document.get() != document) {
        return;
    }
    found->second.bytes += bytes;
    bytes_ += bytes;
    evictOverBudget();
}

std::size_t FeedCache::Bytes() {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace handler

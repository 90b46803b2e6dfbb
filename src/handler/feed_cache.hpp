// FeedCache: finished feed documents by slug, bounded by their bytes, the
// least recently asked for going first. A show's document is built once per
// change however many requests ask for it at that moment, and is marked out
// of date when its show changes or its next scheduled episode comes due,
// kept only to answer while the database can't be read.
#pragma once

#include "store/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace handler {

// A written feed and its entity tags, kept as its gzip form: feeds are text
// that compresses five to fifteen times, nearly every client asks for gzip,
// so a budget holds that many more shows. The plain form is unpacked the
// first time a client asks for it and kept from then on. Players send the
// tag back in If-None-Match so that an unchanged feed costs them a 304
// instead of the whole document.
class FeedDocument {
public:
    // `expires_at`: from this moment on (Unix seconds) the document is out
    // of date with no row changing, as a scheduled episode is due; nullopt: never.
    explicit FeedDocument(std::string body, std::optional<std::int64_t> expires_at = std::nullopt);
    FeedDocument(const FeedDocument&) = delete;

    // What stands for the feed of a show that moved to another host: no
    // document, only the address every request for it is sent to.
    [[nodiscard]] static std::shared_ptr<const FeedDocument> Moved(std::string feed_url);

    // The address the show's feed moved to; "" while it lives here.
    [[nodiscard]] const std::string& MovedTo() const { return moved_to_; }

    FeedDocument& operator=(const FeedDocument&) = delete;

    // The document as written, unpacked by the first caller while later ones
    // wait for it; `made` is set to the bytes the calling thread added.
    // nullptr only when memory ran out unpacking it.
    [[nodiscard]] const std::string* Body(std::size_t* made = nullptr) const;

    [[nodiscard]] const std::string& ETag() const { return etag_; } // quoted, e.g. "\"5f3a…\""

    [[nodiscard]] std::optional<std::int64_t> ExpiresAt() const { return expires_at_; }

    // The gzip form; nullptr when compressing failed (the document is then
    // sent as it is).
    [[nodiscard]] const std::string* Gzip() const { return gzip_ ? &*gzip_ : nullptr; }

    // Its own tag: a cache holding one form must not take the other for it.
    [[nodiscard]] const std::string& GzipETag() const { return gzip_etag_; }

    // What keeping it costs, the plain form included once unpacked.
    [[nodiscard]] std::size_t Bytes() const;

private:
    struct MovedTag {};

    FeedDocument(MovedTag, std::string feed_url);

    std::size_t size_;
    std::string moved_to_;
    std::optional<std::int64_t> expires_at_;
    std::string etag_;
    std::string gzip_etag_;
    std::optional<std::string> gzip_;
    mutable std::once_flag body_once_;
    mutable std::optional<std::string> body_;
    mutable std::atomic<std::size_t> body_bytes_{0};
};

class FeedCache {
public:
    using Document = std::shared_ptr<const FeedDocument>;
    using Answer = store::Result<Document>;

    struct Built {
        Document document;
        std::int64_t user_id = 0; // the show's owner, whose changes put it out of date
    };

    using Build = std::function<store::Result<Built>()>;

    explicit FeedCache(std::size_t budget_bytes);

    // The current document of `slug` at `now` (Unix seconds), or the one
    // `build` makes (for that moment). Callers of one slug at one time share
    // a single build, one begun after every change reported to Forget before
    // they asked; a failed build's error goes to each of them. A slug the
    // build finds no show for is forgotten.
    [[nodiscard]] Answer Get(const std::string& slug, std::int64_t now, const Build& build);
    // The last document kept for `slug`, current or not.
    [[nodiscard]] Document Last(const std::string& slug);
    // These shows changed: their documents are out of date, and builds under
    // way (which may have read the rows before the change) are not kept.
    void Forget(std::span<const std::int64_t> user_ids);
    // Any show may have changed.
    void ForgetAll();
    // The document kept for `slug` grew by `bytes` (its plain form was unpacked).
    void Grew(const std::string& slug, const FeedDocument* document, std::size_t bytes);

    // How many documents were built, and what the kept ones cost.
    [[nodiscard]] std::uint64_t Builds() const { return builds_.load(); }

    [[nodiscard]] std::size_t Bytes();

private:
    struct Entry {
        Document document;
        std::int64_t user_id = 0;
        std::size_t bytes = 0;
        bool current = true;
        std::list<std::string>::iterator recent; // its place in recent_
    };

    // A build under way, with what every caller waiting for it gets.
    struct Flight {
        explicit Flight(std::uint64_t at)
            : generation(at)
            , answer(promise.get_future().share()) {}

        const std::uint64_t generation;
        std::promise<Answer> promise;
        std::shared_future<Answer> answer;
    };

    Answer
    runBuild(const std::string& slug, const std::shared_ptr<Flight>& flight, const Build& build);
    void keep(const std::string& slug, const Built& built);
    void erase(const std::string& slug);
    void evictOverBudget();

    const std::size_t budget_;
    std::atomic<std::uint64_t> builds_{0};
    std::mutex mutex_;
    // Moves with every Forget: a build begun before it is not kept, and no
    // caller after it joins such a build.
    std::uint64_t generation_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> recent_;                         // slugs, most recently asked for first
    std::unordered_map<std::int64_t, std::string> slug_of_; // owner -> slug kept for them
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

} // namespace handler

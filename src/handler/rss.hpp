// RSSHandler: one podcast's public RSS 2.0 feed with iTunes elements. The feed
// records are built from store data by a pure function, then written as XML.
#pragma once

#include "handler/feed_cache.hpp"
#include "handler/fresh_read.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The namespace Apple publishes for its podcast extension, version 1.0.
inline constexpr std::string_view kItunesNamespace = "http://www.itunes.com/dtds/podcast-1.0.dtd";
// The Podcast Index namespace (podcast:guid) and Atom's (atom:link rel="self").
inline constexpr std::string_view kPodcastNamespace = "https://podcastindex.org/namespace/1.0";
inline constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";
// RSS 1.0's content module: "content:encoded" carries the show notes as HTML.
inline constexpr std::string_view kContentNamespace = "http://purl.org/rss/1.0/modules/content/";

// "itunes:image": an empty element whose only attribute is "href".
struct rssItunesImage {
    std::string Href;
};

// "enclosure": attributes "url" (always), "length" (only when not empty), "type".
struct rssEnclosure {
    std::string URL;
    std::string Length;
    std::string Type;
};

// "image": children "url", "title", "link".
struct rssImage {
    std::string URL;
    std::string Title;
    std::string Link;
};

// "itunes:category" with its "text" attribute, the subcategory nested inside.
struct rssItunesCategory {
    std::string Text;
    std::string Subcategory; // left out when empty
};

// "itunes:owner": "itunes:name" (left out when empty) and "itunes:email".
struct rssItunesOwner {
    std::string Name;
    std::string Email;
};

// "atom:link" with "href", "rel" and "type".
struct rssAtomLink {
    std::string Href;
    std::string Rel;
    std::string Type;
};

// "podcast:locked" with its "owner" attribute: "yes" asks other hosts not
// to import the feed unless its owner does.
struct rssPodcastLocked {
    std::string Owner;
    std::string Value; // "yes" or "no"
};

// "podcast:chapters" and "podcast:transcript": "url", "type", and for a
// transcript "rel" when set.
struct rssPodcastFile {
    std::string URL;
    std::string Type;
    std::string Rel;
};

// "podcast:person": the name as text; "role" and "group" always, "href"
// and "img" when set.
struct rssPodcastPerson {
    std::string Name;
    std::string Role;
    std::string Group;
    std::string Href;
    std::string Img;
};

// "podcast:funding": "url" and the words as text.
struct rssPodcastFunding {
    std::string URL;
    std::string Text;
};

// Each text below is left out of the feed when empty.
struct rssItem {
    std::string Title;
    std::string Description;    // the notes as typed, always written
    std::string ContentEncoded; // the notes rendered as HTML, in CDATA
    rssEnclosure Enclosure;
    std::string PubDate;
    std::string GUID; // written with isPermaLink="false"
    std::optional<rssItunesImage> ItunesImage;
    std::string ItunesDuration; // whole seconds
    std::string ItunesEpisode;
    std::string ItunesSeason;
    std::string ItunesEpisodeType; // "full", "trailer", "bonus"
    std::string ItunesExplicit;    // "true", "false"
    std::optional<rssPodcastFile> PodcastChapters;
    std::optional<rssPodcastFile> PodcastTranscript;
    std::vector<rssPodcastPerson> PodcastPeople;
};

struct rssChannel {
    std::string Title;
    std::string Link;
    std::string Description;
    std::string Language;
    std::string Author; // "itunes:author", left out when empty
    std::optional<rssImage> Image;
    std::optional<rssItunesImage> ItunesImage;
    std::string Copyright;      // left out when empty
    std::string ItunesExplicit; // "true" or "false"
    std::string ItunesType;     // "episodic" or "serial"
    std::optional<rssItunesCategory> ItunesCategory;
    std::optional<rssItunesOwner> ItunesOwner;
    std::optional<rssAtomLink> AtomLink;
    std::string PodcastGUID; // left out when empty
    std::optional<rssPodcastLocked> PodcastLocked;
    // "itunes:new-feed-url", left out when empty: the show moved here and
    // this feed is its address now.
    std::string NewFeedURL;
    std::vector<rssPodcastFunding> PodcastFunding;
    std::vector<rssPodcastPerson> PodcastPeople;
    std::vector<rssItem> Items;
};

// The root "rss" element with its "version" and namespace attributes.
struct rssFeed {
    std::string Version;
    std::string XmlnsItunes;
    std::string XmlnsPodcast;
    std::string XmlnsAtom;
    std::string XmlnsContent;
    rssChannel Channel;
};

// The absolute URL of an upload path: "" for "", else link + "/uploads/" + path.
[[nodiscard]] std::string fullURL(std::string_view link, std::string_view path);

// RFC 1123 with a numeric zone, in the time's own offset:
// "Wed, 08 Jul 2026 09:30:00 -0700".
[[nodiscard]] std::string FormatPubDate(const store::Time& time);

// The wall clock's time in whole Unix seconds.
[[nodiscard]] std::int64_t UnixSeconds();

// The address of a podcast's feed: link + "/rss/" + slug.
[[nodiscard]] std::string FeedURL(std::string_view link, std::string_view slug);

// The feed of `user`'s podcast with `episodes` as items, in the order given.
// Takes the episodes by value so that their texts move into the items.
[[nodiscard]] rssFeed
BuildFeed(const store::User& user, std::vector<store::Episode> episodes, std::string_view link);

// The whole document: the XML declaration line, then the rss element, with no
// newline after its end tag.
[[nodiscard]] std::string WriteFeed(const rssFeed& feed);

class RSSHandler {
public:
    // What the kept feeds may cost unless configured otherwise.
    static constexpr std::size_t kDefaultCacheBytes = std::size_t{256} << 20;

    RSSHandler(store::Store& store,
               std::string link,
               std::filesystem::path upload_dir = {},
               std::size_t cache_bytes = kDefaultCacheBytes)
        : Store(store)
        , Link(std::move(link))
        , UploadDir(std::move(upload_dir))
        , cache_(cache_bytes) {}

    // "/rss" and "GET /rss/{slug}": the feed, a 301 from a slug the podcast
    // had before to its current feed, or 404 / 500 as plain-text errors.
    void ServeRSS(http::ResponseWriter& w, http::Request& r);

    // How many feeds were built from the database so far.
    [[nodiscard]] std::uint64_t FeedBuilds() const { return cache_.Builds(); }

    // What the kept feeds cost now, in bytes.
    [[nodiscard]] std::size_t CachedBytes() { return cache_.Bytes(); }

    store::Store& Store;
    const std::string Link; // the site's base URL, without a trailing slash
    const std::filesystem::path UploadDir;
    // The wall clock in Unix seconds, which decides which episodes are public.
    std::function<std::int64_t()> Clock = &UnixSeconds;

private:
    // Brings the kept feeds up to date with the database: when the file
    // changed since the last request, the shows it changed are learnt from
    // their revisions and only their feeds are rebuilt. False when the
    // database can't tell.
    [[nodiscard]] bool catchUp();
    // What tells whether the file changed; nullopt while the database can't be read.
    [[nodiscard]] std::optional<std::uint64_t> dataVersion();
    // The feed of `slug` from the database.
    [[nodiscard]] store::Result<FeedCache::Built> buildFeed(const std::string& slug,
                                                            std::int64_t now);
    void serve(http::ResponseWriter& w,
               const http::Request& r,
               const std::string& slug,
               const FeedDocument& feed,
               std::int64_t now);
    // A slug with no podcast now: 301 to the current feed of the account
    // that published under it before, else 404. Never kept in the cache, so
    // an old address can't answer with a document.
    void serveMoved(http::ResponseWriter& w, const http::Request& r, const std::string& slug);
    // 410 for the slug of a deleted account, 404 for any other without a show.
    void serveMissing(http::ResponseWriter& w, const std::string& slug);

    // Players poll feeds far more often than podcasters change them, and a
    // long feed costs far more to list than to send.
    FeedCache cache_;
    // The data version the kept feeds were last brought up to, and the
    // revision and schema cookie it had; the version is read without a lock,
    // the rest under catch_up_mutex_.
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::atomic<std::uint64_t> caught_up_to_{kNever};
    std::mutex catch_up_mutex_;
    std::int64_t revision_ = 0;
    std::int64_t schema_cookie_ = 0;
    // Every feed request asks whether the data changed. The file's header
    // answers without a lock; where it can't (a write-ahead log), asked one
    // by one, the store's single connection made that question half of a
    // feed's cost, so requests arriving together share one asking.
    FreshRead data_version_;
};

} // namespace handler

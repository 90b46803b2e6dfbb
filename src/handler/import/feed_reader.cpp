/*
 * Turns the text of an RSS feed into a FeedShow with its FeedItems. ReadFeed pulls nodes from
 * libxml2's streaming reader and keeps a stack of open elements in ReadState. A start tag pushes a
 * Frame, text is added to the top one, and an end tag hands it to closeElement, which picks the
 * show or item field by depth and parent. Values are therefore read when an element ends, once its
 * text and children are complete. ReadDuration, ReadPubDate and ResolveURL convert single values
 * and keep no state.
 */
#include "handler/import/feed_reader.hpp"

#include "handler/settings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <libxml/xmlreader.h>

namespace handler::import {

namespace {

// Elements are matched by namespace URI, so the prefix a feed chooses does not matter, but the URI
// must match to the letter. These strings are only compared, never fetched.
constexpr std::string_view kItunes = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr std::string_view kPodcast = "https://podcastindex.org/namespace/1.0";
constexpr std::string_view kContent = "http://purl.org/rss/1.0/modules/content/";

// Lets a unique_ptr own the reader, so that each early return in ReadFeed frees it.
struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// An element being read: its name, the attributes we look at, and its own text.
struct Frame {
    // Empty for plain RSS elements such as title or guid, which is why they are matched with
    // is("", ...).
    std::string ns;
    std::string name;
    // The transparent comparator lets attr() look up a string_view without building a string.
    std::map<std::string, std::string, std::less<>> attrs; // by local name
    // Only text directly inside this element: in "a<b>c</b>d" the outer frame gets "ad" and the
    // frame of b gets "c".
    std::string text;

    [[nodiscard]] bool is(std::string_view want_ns, std::string_view want_name) const {
        return ns == want_ns && name == want_name;
    }

    // A missing attribute and an empty one both give "", so callers cannot tell them apart.
    [[nodiscard]] std::string attr(std::string_view key) const {
        auto found = attrs.find(key);
        return found == attrs.end() ? std::string() : found->second;
    }
};

// libxml2 returns null for an absent name, namespace or value, and a std::string must not be built
// from null.
std::string xmlText(const xmlChar* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

std::string_view trim(std::string_view text) {
    return TrimSpace(text);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// the bytes of UTF-8 text can be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Accepts surrounding space but nothing else beside the digits: " 42 " gives 42, while "", "42
// MB", "+42", "-1" and a number too large for 64 bits give nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    text = trim(text);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

// "yes", "true", "explicit" and "no", "false", "clean", as hosts write them.
std::string explicitChoice(std::string_view text) {
    const std::string word = lower(trim(text));
    if (word == "yes" || word == "true" || word == "explicit") {
        return "yes";
    }
    if (word == "no" || word == "false" || word == "clean") {
        return "no";
    }
    // An unknown word gives "", which the item stores as no choice and the show ignores.
    return {};
}

// Everything gathered while one document is read. The texts that compete for a description are
// held here until their parent ends, because a feed may list them in any order.
struct ReadState {
    FeedShow show;
    std::string base;
    // The open elements, outermost first: rss, then channel, then a channel child or item, then
    // that one's children.
    std::vector<Frame> stack;
    // Set from the start tag of an item until its end tag, and empty in between.
    std::optional<FeedItem> item;
    std::string item_description; // description and itunes:summary, kept apart
    std::string item_summary;
    std::string item_content;
    std::string channel_summary;
    std::string first_subcategory; // of the itunes:category being read
    bool saw_channel = false;
};

// Stores one direct child of an item. The caller must have checked that state.item is set, since
// it is dereferenced unconditionally.
void closeItemChild(ReadState& state, const Frame& frame) {
    FeedItem& item = *state.item;
    const std::string_view text = frame.text;
    if (frame.is("", "title")) {
        item.Title = trim(text);
    } else if (frame.is(kItunes, "title") && item.Title.empty()) {
        // The plain title wins in either order: it overwrites whatever is there, while this one
        // only fills a gap.
        item.Title = trim(text);
    } else if (frame.is("", "description")) {
        state.item_description = trim(text);
    } else if (frame.is(kContent, "encoded")) {
        state.item_content = trim(text);
    } else if (frame.is(kItunes, "summary")) {
        state.item_summary = trim(text);
    } else if (frame.is("", "guid")) {
        // Not trimmed, unlike the other texts, because the guid has to stay as the feed spells it.
        item.GUID = text;
    } else if (frame.is("", "pubDate")) {
        item.PublishedAt = ReadPubDate(text);
    } else if (frame.is("", "enclosure") && item.EnclosureURL.empty()) {
        // The first enclosure whose URL resolves is kept; one with an unusable URL leaves the
        // field empty, so the next is tried. attr() returns a temporary that trim only views, so
        // the use has to stay within the same statement.
        item.EnclosureURL = ResolveURL(state.base, trim(frame.attr("url")));
        item.EnclosureLength = wholeNumber(frame.attr("length"));
        if (item.EnclosureLength && *item.EnclosureLength == 0) {
            item.EnclosureLength.reset(); // what hosts write when they do not know
        }
        item.EnclosureType = trim(frame.attr("type"));
    } else if (frame.is(kItunes, "duration")) {
        item.Duration = ReadDuration(text);
    } else if (frame.is(kItunes, "season")) {
        item.Season = wholeNumber(text).value_or(0);
    } else if (frame.is(kItunes, "episode")) {
        // Zero stands for no number, so "0", "abc" and an empty element all end up the same.
        item.Number = wholeNumber(text).value_or(0);
    } else if (frame.is(kItunes, "episodeType")) {
        const std::string type = lower(trim(text));
        // Any other type is ignored, which leaves Type at its earlier value, "" at first.
        if (type == "full" || type == "trailer" || type == "bonus") {
            item.Type = type;
        }
    } else if (frame.is(kItunes, "explicit")) {
        item.Explicit = explicitChoice(text);
    } else if (frame.is(kItunes, "image")) {
        item.ImageURL = ResolveURL(state.base, trim(frame.attr("href")));
    }
}

// Finishes the current item: chooses its notes, settles its guid and appends it to the show.
void closeItem(ReadState& state) {
    // Moving the value out does not empty the optional, so it is reset on the next line.
    FeedItem item = *std::move(state.item);
    state.item.reset();
    // The choice is made here rather than as the children end, so that content:encoded wins over
    // description, and description over itunes:summary, wherever each stands in the item.
    item.Description = !state.item_content.empty()       ? std::move(state.item_content)
                       : !state.item_description.empty() ? std::move(state.item_description)
                                                         : std::move(state.item_summary);
    // All three are cleared, because the texts not chosen still hold this item's words and would
    // otherwise become the notes of a later item that has none.
    state.item_content.clear();
    state.item_description.clear();
    state.item_summary.clear();
    if (item.GUID.empty()) {
        // If there is no enclosure either, the guid stays empty and the item is still added.
        item.GUID = item.EnclosureURL;
    }
    state.show.Items.push_back(std::move(item));
}

// Stores one direct child of the channel. closeElement also calls it for itunes:category, whose
// subcategory has been collected by then.
void closeChannelChild(ReadState& state, const Frame& frame) {
    FeedShow& show = state.show;
    const std::string_view text = frame.text;
    if (frame.is("", "title")) {
        show.Title = trim(text);
    } else if (frame.is("", "description")) {
        show.Description = trim(text);
    } else if (frame.is(kItunes, "summary")) {
        state.channel_summary = trim(text);
    } else if (frame.is("", "language")) {
        show.Language = trim(text);
    } else if (frame.is("", "copyright")) {
        show.Copyright = trim(text);
    } else if (frame.is(kItunes, "author")) {
        show.Author = trim(text);
    } else if (frame.is(kItunes, "explicit")) {
        // An unrecognised word leaves the optional as it was, so a show that never says stays
        // distinct from one that says no.
        if (const std::string choice = explicitChoice(text); !choice.empty()) {
            show.Explicit = choice == "yes";
        }
    } else if (frame.is(kItunes, "type")) {
        const std::string type = lower(trim(text));
        if (type == "episodic" || type == "serial") {
            show.Type = type;
        }
    } else if (frame.is(kItunes, "category") && show.Category.empty()) {
        // Only the first category with a text is kept. Its nested category ended before it did, so
        // first_subcategory is already filled.
        show.Category = trim(frame.attr("text"));
        show.Subcategory = std::move(state.first_subcategory);
    } else if (frame.is(kItunes, "image")) {
        // Written unconditionally, whereas closeElement uses the plain RSS image only to fill an
        // empty ImageURL.
        show.ImageURL = ResolveURL(state.base, trim(frame.attr("href")));
    } else if (frame.is(kPodcast, "guid")) {
        show.PodcastGUID = trim(text);
    } else if (frame.is(kPodcast, "locked")) {
        // Anything but "yes", in any case, counts as not locked.
        show.Locked = lower(trim(text)) == "yes";
        show.LockOwner = trim(frame.attr("owner"));
    }
}

// Called as each element ends, with the stack still holding it.
void closeElement(ReadState& state) {
    const Frame& frame = state.stack.back();
    // The depth counts the ending element itself: 3 is a child of the channel, such as title or
    // item, and 4 is a child of one of those. Deeper elements match no branch and are dropped.
    const std::size_t depth = state.stack.size();
    if (depth < 3 || !state.stack[1].is("", "channel")) {
        return;
    }
    const Frame& parent = state.stack[depth - 2];
    // Comes before the general depth 3 branch because the subcategory must be cleared even when
    // closeChannelChild ignores the category, so that the next one starts without it.
    if (depth == 3 && frame.is(kItunes, "category")) {
        closeChannelChild(state, frame);
        state.first_subcategory.clear();
    } else if (depth == 3 && frame.is("", "item")) {
        // startElement filled state.item under the same test of depth, parent and name, so
        // closeItem always finds one.
        closeItem(state);
    } else if (depth == 4 && parent.is("", "item") && state.item) {
        closeItemChild(state, frame);
    } else if (depth == 3) {
        closeChannelChild(state, frame);
    } else if (depth == 4 && parent.is(kItunes, "owner")) {
        if (frame.is(kItunes, "name")) {
            state.show.OwnerName = trim(frame.text);
        } else if (frame.is(kItunes, "email")) {
            state.show.OwnerEmail = trim(frame.text);
        }
    } else if (depth == 4 && parent.is(kItunes, "category") && frame.is(kItunes, "category") &&
               state.first_subcategory.empty()) {
        // Takes the first nested category with a text; it waits here until the outer category
        // ends.
        state.first_subcategory = trim(frame.attr("text"));
    } else if (depth == 4 && parent.is("", "image") && frame.is("", "url") &&
               state.show.ImageURL.empty()) {
        // The image element of plain RSS keeps its address in a url child, while itunes:image has
        // it in an href attribute.
        state.show.ImageURL = ResolveURL(state.base, trim(frame.text));
    }
}

// Copies what is needed out of the reader, since the strings it returns belong to it and the next
// read may replace them. The name is taken first, because moving to an attribute makes the same
// calls describe that attribute.
Frame openFrame(xmlTextReader* reader) {
    Frame frame;
    frame.ns = xmlText(xmlTextReaderConstNamespaceUri(reader));
    frame.name = xmlText(xmlTextReaderConstLocalName(reader));
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        // Attributes of ours are never in a namespace.
        if (xmlTextReaderConstNamespaceUri(reader) == nullptr) {
            frame.attrs.emplace(xmlText(xmlTextReaderConstLocalName(reader)),
                                xmlText(xmlTextReaderConstValue(reader)));
        }
    }
    // Puts the reader back on the element, so that the caller finds it where it was.
    xmlTextReaderMoveToElement(reader);
    return frame;
}

// Pushes the element and creates the item as soon as its tag opens, so that its children have
// somewhere to go.
void startElement(ReadState& state, xmlTextReader* reader) {
    state.stack.push_back(openFrame(reader));
    const std::size_t depth = state.stack.size();
    if (depth == 2 && state.stack.back().is("", "channel")) {
        state.saw_channel = true;
    }
    if (depth == 3 && state.stack[1].is("", "channel") && state.stack.back().is("", "item")) {
        state.item.emplace();
    }
}

// Error handler for libxml2; context is ReadFeed's parse_error string. Only the first message is
// kept, as later ones are often consequences of it. It is trimmed because libxml2 ends its
// messages with a newline.
void collectError(void* context, const xmlError* error) {
    auto* message = static_cast<std::string*>(context);
    if (message->empty() && error != nullptr && error->message != nullptr) {
        *message = fmt::format("line {}: {}", error->line, trim(error->message));
    }
}

// Several threads may read feeds at once, and call_once makes the later ones wait until the
// library is set up.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The few characters feeds put in URLs that a URL may not hold.
std::string escapedForURL(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Covers spaces, control characters and every byte of a non-ASCII character: "my show.mp3"
        // becomes "my%20show.mp3" and "é" becomes "%C3%A9". The percent sign is left alone, so
        // text that is already escaped is not escaped twice.
        if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
            c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
            out += fmt::format("%{:02X}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string ResolveURL(std::string_view base, std::string_view reference) {
    // An empty reference is valid and would resolve to the base itself, which would give an item
    // without an enclosure the feed's own address as its audio.
    if (reference.empty()) {
        return {};
    }
    const std::string escaped = escapedForURL(reference);
    auto parsed_base = boost::urls::parse_uri(base);
    auto parsed_reference = boost::urls::parse_uri_reference(escaped);
    if (!parsed_reference) {
        return {};
    }
    // Without a usable base a reference can still stand alone if it has a scheme; a relative one
    // gives "".
    if (!parsed_base) {
        return parsed_reference->has_scheme() ? std::string(parsed_reference->buffer())
                                              : std::string();
    }
    // With a base path of /shows/feed.xml, "art/cover.jpg" resolves to /shows/art/cover.jpg.
    boost::urls::url resolved;
    if (!boost::urls::resolve(*parsed_base, *parsed_reference, resolved)) {
        return {};
    }
    return std::string(resolved.buffer());
}

Result<FeedShow> ReadFeed(std::string_view document, std::string_view base_url) {
    initOnce();
    // libxml2 takes the length as an int, so a larger size could not be passed on intact.
    if (document.size() > static_cast<std::size_t>(INT32_MAX)) {
        return Fail("the feed is too large to read");
    }
    // A string_view need not end in a null byte, which c_str() below guarantees.
    const std::string base(base_url);
    // No network, no entities of a DTD expanded: the document alone is read.
    std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
        xmlReaderForMemory(document.data(),
                           static_cast<int>(document.size()),
                           base.c_str(),
                           nullptr,
                           XML_PARSE_NONET | XML_PARSE_COMPACT | XML_PARSE_NOWARNING));
    if (!reader) {
        return Fail("the feed could not be read");
    }
    std::string parse_error;
    xmlTextReaderSetStructuredErrorHandler(
        reader.get(),
        [](void* context, xmlErrorPtr error) { collectError(context, error); },
        &parse_error);
    ReadState state;
    state.base = base;
    int status = 0;
    // The reader returns 1 for each node, 0 at the end of the document and a negative number on an
    // error, so the status left after the loop tells the two endings apart.
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
        case XML_READER_TYPE_ELEMENT: {
            // The stack is empty only at the root element, so other XML, such as an XHTML page, is
            // refused at its first tag.
            if (state.stack.empty() &&
                xmlText(xmlTextReaderConstLocalName(reader.get())) != "rss") {
                return Fail("that address holds no RSS feed");
            }
            const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            startElement(state, reader.get());
            // A tag like <enclosure ... /> brings no end node, so it is closed here. Left on the
            // stack, it would shift the depth of everything after it.
            if (empty) {
                closeElement(state);
                state.stack.pop_back();
            }
            break;
        }
        case XML_READER_TYPE_END_ELEMENT:
            if (!state.stack.empty()) {
                closeElement(state);
                state.stack.pop_back();
            }
            break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        case XML_READER_TYPE_WHITESPACE:
            if (!state.stack.empty()) {
                // Appended, not assigned, because one element's text can arrive in several nodes,
                // for instance plain text around a CDATA section.
                state.stack.back().text += xmlText(xmlTextReaderConstValue(reader.get()));
            }
            break;
        // Comments, processing instructions and references to entities declared in a DTD add
        // nothing.
        default:
            break;
        }
    }
    // An error anywhere refuses the whole feed, including the items read before it.
    if (status != 0) {
        return Fail("the feed is not well-formed XML" +
                    (parse_error.empty() ? std::string() : " (" + parse_error + ")"));
    }
    if (!state.saw_channel) {
        return Fail("that address holds no RSS feed");
    }
    // Decided after the loop, since the summary may come before or after the description.
    if (state.show.Description.empty()) {
        state.show.Description = std::move(state.channel_summary);
    }
    return std::move(state.show);
}

// Reads up to three parts separated by colons, from the left, multiplying the total by 60 before
// each new part: "1:02:03" goes 1, 62, 3723. Parts are not limited to 59, so "90:00" is 5400.
std::optional<std::int64_t> ReadDuration(std::string_view text) {
    text = trim(text);
    if (text.empty()) {
        return std::nullopt;
    }
    // "1234.5": seconds with a fraction, which is dropped.
    if (const std::size_t dot = text.find('.');
        dot != std::string_view::npos && text.find(':') == std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        // "1234." passes with an empty fraction, while ".5" fails below because nothing is left
        // before the dot.
        if (fraction.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        text = text.substr(0, dot);
    }
    std::int64_t total = 0;
    int parts = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        // An empty part rejects "1::30" and "1:". Twelve digits at most keep the total far inside
        // 64 bits even after two multiplications by 60.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos ||
            part.size() > 12) {
            return std::nullopt;
        }
        auto value = wholeNumber(part);
        if (!value || ++parts > 3) {
            return std::nullopt;
        }
        total = total * 60 + *value;
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(colon + 1);
    }
    return total;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at the end of a year; January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2000-03-01 the era is 5 and the day within it 0, so 730485 - 719468 = 11017 days.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Zone {
    std::string_view name;
    int hours;
};

constexpr std::array<Zone, 12> kZones{{{"gmt", 0},
                                       {"ut", 0},
                                       {"utc", 0},
                                       {"z", 0},
                                       {"est", -5},
                                       {"edt", -4},
                                       {"cst", -6},
                                       {"cdt", -5},
                                       {"mst", -7},
                                       {"mdt", -6},
                                       {"pst", -8},
                                       {"pdt", -7}}};

constexpr std::array<std::string_view, 12> kMonths{
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Splits on spaces and commas.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs of separators are skipped as one, so "Tue,08  Jul" gives "Tue", "08" and "Jul" and
        // no word is ever empty.
        const std::size_t start = text.find_first_not_of(" \t\r\n,", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = text.find_first_of(" \t\r\n,", start);
        out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return out;
}

// Gives the offset in seconds east of UTC. The name is set only for a zone from the table; a
// numeric offset leaves it untouched.
std::optional<int> zoneOffset(std::string_view word, std::string& name) {
    if ((word.starts_with('+') || word.starts_with('-')) && word.size() == 5) {
        auto digits = wholeNumber(word.substr(1));
        // The second test refuses an inner sign: in "+-000" the rest would otherwise parse as
        // zero.
        if (!digits || word.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        // "+0530" is 530, so 5 * 60 + 30 = 330 minutes, returned as 19800 seconds.
        const int minutes = static_cast<int>(*digits / 100 * 60 + *digits % 100);
        return (word[0] == '-' ? -minutes : minutes) * 60;
    }
    const std::string key = lower(word);
    for (const Zone& zone : kZones) {
        if (zone.name == key) {
            name = zone.hours == 0 ? "UTC" : std::string(word);
            return zone.hours * 3600;
        }
    }
    return std::nullopt;
}

} // namespace

// Expects day, month, year and clock in that order, with an optional zone, once a leading weekday
// is removed. Words after the zone are ignored.
std::optional<store::Time> ReadPubDate(std::string_view text) {
    std::vector<std::string_view> parts = words(text);
    if (!parts.empty() && std::isalpha(static_cast<unsigned char>(parts[0][0]))) {
        parts.erase(parts.begin()); // the weekday, which the date already says
    }
    if (parts.size() < 4) {
        return std::nullopt;
    }
    auto day = wholeNumber(parts[0]);
    // Three letters are enough, so "July" and "Sept" are understood too.
    const std::string month_word = lower(parts[1].substr(0, 3));
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == month_word) {
            month = i + 1;
        }
    }
    auto year = wholeNumber(parts[2]);
    if (!day || *day < 1 || *day > 31 || month == 0 || !year || *year > 9999) {
        return std::nullopt;
    }
    // Two-digit years below 50 fall in this century's first half: "26" is 2026, "99" is 1999.
    if (parts[2].size() <= 2) {
        *year += *year < 50 ? 2000 : 1900;
    }
    // "09:30" or "09:30:15".
    const std::string_view clock = parts[3];
    std::int64_t clock_parts[3] = {0, 0, 0};
    int count = 0;
    for (std::string_view rest = clock; count < 3;) {
        const std::size_t colon = rest.find(':');
        auto value = wholeNumber(rest.substr(0, colon));
        if (!value) {
            return std::nullopt;
        }
        clock_parts[count++] = *value;
        if (colon == std::string_view::npos) {
            break;
        }
        rest = rest.substr(colon + 1);
    }
    // Hours and minutes are required. Second 60 is let through for leap seconds and lowered to 59
    // further down.
    if (count < 2 || clock_parts[0] > 23 || clock_parts[1] > 59 || clock_parts[2] > 60) {
        return std::nullopt;
    }
    std::string zone_name;
    int offset = 0;
    // Stands when the date has no zone word at all.
    zone_name = "UTC";
    if (parts.size() > 4) {
        zone_name.clear();
        // An unknown zone name is read as UTC rather than losing the date.
        offset = zoneOffset(parts[4], zone_name).value_or(0);
    }
    const std::int64_t local = daysFromCivil(*year, month, static_cast<unsigned>(*day)) * 86400 +
                               clock_parts[0] * 3600 + clock_parts[1] * 60 +
                               std::min<std::int64_t>(clock_parts[2], 59);
    // The offset is subtracted to get the instant: 09:30 at +0200 is 07:30 UTC. It is then stored
    // beside the instant, so the feed's own local time can be shown again.
    store::Time time = store::Utc(local - offset);
    time.offset = offset;
    // An unknown zone or "+0000" left the name empty with offset 0 and becomes "UTC"; an offset
    // like "+0200" keeps an empty name.
    time.zone = offset == 0 && zone_name.empty() ? "UTC" : zone_name;
    return time;
}

} // namespace handler::import

/*
 * Finds durations, chapter lists and box nesting in MP4 and WebM files from their headers and
 * tables. Bytes come through a ByteSource, whose budget is shared by all walks over it: an earlier
 * call leaves less for a later one, and a spent budget looks like the end of the file. MP4 walks
 * step from box to box with readBox, WebM walks from element to element with readElement, and both
 * stop at the first header they can't accept. LeadingTagsEnd reads the descriptor itself, and its
 * result can serve as a ByteSource's start.
 */
#include "handler/container_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace handler {

namespace {

// First byte highest: 00 00 01 2C gives 300. An empty span gives 0, and a span over 8 bytes would
// lose its first ones.
std::uint64_t bigEndian(std::span<const unsigned char> bytes) {
    std::uint64_t value = 0;
    for (unsigned char byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

std::string_view text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- MP4 ----

// The boxes TagLib's reader descends into (its own list).
constexpr std::array<std::string_view, 11> kMp4Containers = {
    "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};

// Children of a "meta" box written without the version and flags before
// them; TagLib looks for these to tell the two forms apart.
constexpr std::array<std::string_view, 5> kBareMetaChildren = {
    "hdlr", "ilst", "mhdr", "ctry", "lang"};

// For a box from readBox, end() is at most the source's size, so the sum can't wrap; whether the
// box fits in its parent is for the caller to check.
struct Box {
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // header included
    std::uint64_t header = 8; // 16 with a 64-bit length
    std::array<unsigned char, 4> name{};

    // Points into this Box's own name, so the view must not outlive the Box.
    [[nodiscard]] std::string_view type() const { return text(name); }

    [[nodiscard]] std::uint64_t end() const { return offset + length; }
};

bool printableName(const std::array<unsigned char, 4>& name) {
    return std::ranges::all_of(name,
                               [](unsigned char c) { return (c >= ' ' && c <= '~') || c == 0xA9; });
}

// The box at `offset` as TagLib reads it: nullopt where TagLib gives up on
// the file (a cut header, a length past the end, a name of control bytes).
std::optional<Box> readBox(ByteSource& source, std::uint64_t offset) {
    std::array<unsigned char, 16> head{};
    if (source.Read(offset, std::span(head).first(8)) != 8) {
        return std::nullopt;
    }
    Box box{
        .offset = offset, .length = bigEndian(std::span(head).first(4)), .header = 8, .name = {}};
    std::copy_n(head.begin() + 4, 4, box.name.begin());
    if (box.length == 0) {
        // Length 0 means the box runs to the end of the file. The 8 bytes read above prove that
        // offset lies before size(), so the subtraction can't wrap here or in the check below.
        box.length = source.size() - offset;
    } else if (box.length == 1) {
        if (source.Read(offset + 8, std::span(head).subspan(8, 8)) != 8) {
            return std::nullopt;
        }
        box.length = bigEndian(std::span(head).subspan(8, 8));
        box.header = 16;
    }
    // With at least 8 bytes per box, a walk that jumps to end() moves forward each time and so
    // finishes. Comparing with the space left, not with a sum, keeps a huge 64-bit length from
    // wrapping past the check.
    if (box.length < 8 || box.length > source.size() - offset || !printableName(box.name)) {
        return std::nullopt;
    }
    return box;
}

bool isContainer(const Box& box) {
    return std::ranges::find(kMp4Containers, box.type()) != kMp4Containers.end();
}

// Where TagLib starts reading a container's children.
std::uint64_t firstChild(ByteSource& source, const Box& box) {
    const std::uint64_t after = box.offset + box.header;
    // An "stsd" box has version, flags and an entry count, 8 bytes, ahead of its children.
    if (box.type() == "stsd") {
        return after + 8;
    }
    if (box.type() != "meta") {
        return after;
    }
    std::array<unsigned char, 8> next{};
    // Reads what would be the first child's header and looks at the name in its second half. A
    // short read counts as the form with version and flags.
    const bool bare = source.Read(after, next) == next.size() &&
                      std::ranges::find(kBareMetaChildren, text(std::span(next).subspan(4))) !=
                          kBareMetaChildren.end();
    return bare ? after : after + 4;
}

// The first box named `type` among those from `offset` to `end`.
std::optional<Box>
findBox(ByteSource& source, std::uint64_t offset, std::uint64_t end, std::string_view type) {
    // Steps over whole boxes, so only direct children are seen. `end` limits where a box may
    // start, not where it stops: a match can run past it, which boxAt checks.
    while (offset + 8 <= end) {
        const std::optional<Box> box = readBox(source, offset);
        if (!box) {
            return std::nullopt;
        }
        if (box->type() == type) {
            return box;
        }
        offset = box->end();
    }
    return std::nullopt;
}

// ---- EBML (WebM) ----

constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3;
// Ids keep their length marker, the form readVint gives with `keep_marker`: 0x4282 begins with the
// bits 01, the mark of a two-byte number.
constexpr std::uint64_t kDocType = 0x4282;
constexpr std::uint64_t kSegment = 0x18538067;
constexpr std::uint64_t kInfo = 0x1549A966;
constexpr std::uint64_t kCluster = 0x1F43B675;
constexpr std::uint64_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint64_t kDuration = 0x4489;
constexpr std::uint64_t kDefaultTimecodeScale = 1000000; // nanoseconds a tick
// Info comes in the first few elements of a segment; a file that has not
// named it by then is not one a muxer wrote.
constexpr int kMaxSegmentElements = 1024;

struct Element {
    std::uint64_t id = 0;
    std::uint64_t data = 0;            // offset of the data
    std::optional<std::uint64_t> size; // nullopt: unknown size
};

// A variable-length integer at `offset`: its value (with the length marker
// kept for IDs) and its length in bytes.
std::optional<std::pair<std::uint64_t, int>>
readVint(ByteSource& source, std::uint64_t offset, bool keep_marker) {
    std::array<unsigned char, 8> bytes{};
    // A first byte of 0 would mean a number of more than 8 bytes, which `bytes` can't hold.
    if (source.Read(offset, std::span(bytes).first(1)) != 1 || bytes[0] == 0) {
        return std::nullopt;
    }
    // The zero bits ahead of the first 1 give the length: 0x42 is 01000010, one zero, so two bytes
    // in all.
    const int length = std::countl_zero(bytes[0]) + 1;
    if (length > 1 && source.Read(offset + 1, std::span(bytes).subspan(1, length - 1)) !=
                          static_cast<std::size_t>(length - 1)) {
        return std::nullopt;
    }
    std::uint64_t value = bigEndian(std::span(bytes).first(length));
    if (!keep_marker) {
        // The marker sits just above the 7 value bits of each byte: 40 02 is 0x4002, and without
        // bit 14 it is 2.
        value &= ~(std::uint64_t{1} << (7 * length));
    }
    return std::pair(value, length);
}

std::optional<Element> readElement(ByteSource& source, std::uint64_t offset) {
    const auto id = readVint(source, offset, true);
    if (!id || id->second > 4) {
        return std::nullopt;
    }
    const auto size = readVint(source, offset + id->second, false);
    if (!size) {
        return std::nullopt;
    }
    // All value bits set marks an unknown size: the single byte FF leaves 0x7F, which is (1 << 7)
    // - 1. The length matters, since 40 7F is the plain size 127.
    const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size->second)) - 1;
    Element element{.id = id->first,
                    .data = offset + id->second + size->second,
                    .size = size->first == all_ones ? std::nullopt
                                                    : std::optional<std::uint64_t>(size->first)};
    // Keeps data plus size from wrapping where eachChild adds them. The data may still reach past
    // the end of the file, and reads there come up short.
    if (element.size && *element.size > source.size()) {
        return std::nullopt;
    }
    return element;
}

// Integers take only the bytes they need: 0F 42 40 is 1000000. An empty element, one over 8 bytes
// or a cut read gives nothing, not 0, so the caller can use its default.
std::optional<std::uint64_t> readUnsigned(ByteSource& source, const Element& element) {
    std::array<unsigned char, 8> bytes{};
    if (!element.size || *element.size == 0 || *element.size > bytes.size() ||
        source.Read(element.data, std::span(bytes).first(*element.size)) != *element.size) {
        return std::nullopt;
    }
    return bigEndian(std::span(bytes).first(*element.size));
}

std::optional<double> readFloat(ByteSource& source, const Element& element) {
    const std::optional<std::uint64_t> bits = readUnsigned(source, element);
    // `bits` is tested first, because only then is element.size known to hold a value.
    if (!bits || (*element.size != 4 && *element.size != 8)) {
        return std::nullopt;
    }
    if (*element.size == 4) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
    }
    return std::bit_cast<double>(*bits);
}

// The children of `parent` one after another, until `visit` returns false.
template <class Visit>
void eachChild(ByteSource& source, const Element& parent, int limit, Visit visit) {
    // A parent of unknown size is taken to run to the end of the source.
    const std::uint64_t end = parent.size ? parent.data + *parent.size : source.size();
    std::uint64_t offset = parent.data;
    for (int i = 0; i < limit && offset < end; ++i) {
        const std::optional<Element> child = readElement(source, offset);
        // A child of unknown size is still shown to `visit`, but nothing says where its next
        // sibling starts, so the loop ends after it. An empty child doesn't stall the loop, as its
        // header alone moves the offset on.
        if (!child || !visit(*child) || !child->size) {
            return;
        }
        offset = child->data + *child->size;
    }
}

} // namespace

ByteSource::ByteSource(int fd, std::uint64_t start, std::uint64_t budget)
    : fd_(fd)
    , start_(start)
    , left_(budget) {
    struct stat st{};
    // size_ stays 0 when fstat fails or the file ends at or before `start`, and Read then gives 0
    // bytes.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > start) {
        size_ = static_cast<std::uint64_t>(st.st_size) - start;
    }
}

std::size_t ByteSource::Read(std::uint64_t offset, std::span<unsigned char> out) {
    if (offset >= size_) {
        return 0;
    }
    // With 6 bytes of budget left, an 8-byte request gives at most 6, which callers that need all
    // 8 treat as a failure. The check above keeps size_ - offset from wrapping.
    const std::uint64_t wanted = std::min<std::uint64_t>({out.size(), size_ - offset, left_});
    std::size_t done = 0;
    while (done < wanted) {
        // pread may return fewer bytes than asked, so it is called again for the rest; the end of
        // the file and an error both end the loop with what there is.
        const ssize_t n = ::pread(
            fd_, out.data() + done, wanted - done, static_cast<off_t>(start_ + offset + done));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    left_ -= done;
    return done;
}

std::uint64_t LeadingTagsEnd(int fd) {
    // Files with more than a few tags before the audio are not written by
    // any tagger; the rest is left to the readers as it is.
    constexpr int kMaxTags = 16;
    std::uint64_t end = 0;
    for (int i = 0; i < kMaxTags; ++i) {
        std::array<unsigned char, 10> head{};
        // A tag header is 10 bytes: "ID3", two version bytes, flags, and four size bytes with the
        // top bit clear. A tag whose size reaches past the end of the file ends the run at the
        // next read.
        if (::pread(fd, head.data(), head.size(), static_cast<off_t>(end)) !=
                static_cast<ssize_t>(head.size()) ||
            text(std::span(head).first(3)) != "ID3" || head[3] == 0xFF || head[4] == 0xFF ||
            std::ranges::any_of(std::span(head).subspan(6),
                                [](unsigned char b) { return b >= 0x80; })) {
            return end;
        }
        // Each size byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, so without a footer the
        // tag takes 267 bytes.
        std::uint64_t size = 0;
        for (unsigned char b : std::span(head).subspan(6)) {
            size = (size << 7) | b;
        }
        // The stored size counts neither the header nor the optional 10-byte footer, so both are
        // added.
        const bool footer = (head[5] & 0x10) != 0;
        end += head.size() + size + (footer ? 10 : 0);
    }
    return end;
}

int Mp4Depth(ByteSource& source, int limit) {
    // The ends of the containers being read, innermost last: TagLib's call
    // stack, kept here on the heap.
    std::vector<std::uint64_t> open;
    std::uint64_t position = 0;
    int deepest = 0;
    for (;;) {
        // At the top level a box needs 8 bytes for its header; inside a container the position
        // only has to be short of its end. A child that runs past several containers closes them
        // one by one, a pop per pass.
        if (open.empty() ? position + 8 > source.size() : position >= open.back()) {
            if (open.empty()) {
                return deepest;
            }
            // A container's end leaves the position where its last child ended.
            open.pop_back();
            continue;
        }
        const std::optional<Box> box = readBox(source, position);
        if (!box) {
            return deepest; // TagLib stops reading the file here
        }
        // A top-level box has depth 1, so "moov", "trak", "mdia" gives 3. With limit 2 the walk
        // returns at that box: a result above `limit` says it was passed, not how deep the file
        // goes.
        const int depth = static_cast<int>(open.size()) + 1;
        deepest = std::max(deepest, depth);
        if (deepest > limit) {
            return deepest;
        }
        if (isContainer(*box)) {
            open.push_back(box->end());
            position = firstChild(source, *box);
        } else {
            position = box->end();
        }
    }
}

std::optional<std::int64_t> Mp4MovieDuration(ByteSource& source) {
    const std::optional<Box> moov = findBox(source, 0, source.size(), "moov");
    if (!moov) {
        return std::nullopt;
    }
    const std::optional<Box> mvhd =
        findBox(source, moov->offset + moov->header, moov->end(), "mvhd");
    if (!mvhd) {
        return std::nullopt;
    }
    // Version and flags, then the times: 32-bit fields in version 0, 64-bit
    // creation, modification and duration in version 1.
    std::array<unsigned char, 32> body{};
    // Asks for the longer version 1 layout whatever the version; a version 0 box near the end of
    // the file may give fewer bytes, so `got` is held against what its version needs.
    const std::size_t got = source.Read(mvhd->offset + mvhd->header, body);
    const bool wide = got > 0 && body[0] == 1;
    const std::size_t needed = wide ? 32 : 20;
    if (got < needed || mvhd->length - mvhd->header < needed) {
        return std::nullopt;
    }
    const std::uint64_t scale = bigEndian(std::span(body).subspan(wide ? 20 : 12, 4));
    const std::uint64_t duration = wide ? bigEndian(std::span(body).subspan(24, 8))
                                        : bigEndian(std::span(body).subspan(16, 4));
    // All ones: a duration the writer did not know.
    const bool unknown = wide ? duration == ~std::uint64_t{0} : duration == 0xFFFFFFFF;
    if (scale == 0 || duration == 0 || unknown) {
        return std::nullopt;
    }
    // The scale is ticks a second: 54000 ticks at 600 are 90000 ms. Floating point keeps the
    // product from overflowing, and the bounds come before the cast, which is undefined for a
    // value the integer can't hold.
    const long double milliseconds = static_cast<long double>(duration) * 1000.0L / scale;
    if (milliseconds < 1.0L || milliseconds > 1e15L) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(milliseconds);
}

namespace {

// The children of `parent` named `type`, in order.
std::vector<Box> childBoxes(ByteSource& source, const Box& parent, std::string_view type) {
    std::vector<Box> found;
    std::uint64_t offset = parent.offset + parent.header;
    while (offset + 8 <= parent.end()) {
        const std::optional<Box> box = readBox(source, offset);
        // What was found before a broken box is kept, so a damaged tail doesn't cost the earlier
        // tracks.
        if (!box || box->end() > parent.end()) {
            break;
        }
        if (box->type() == type) {
            found.push_back(*box);
        }
        offset = box->end();
    }
    return found;
}

// The box at the end of `path` beneath `parent` ("mdia", "minf", "stbl").
std::optional<Box>
boxAt(ByteSource& source, Box parent, std::initializer_list<std::string_view> path) {
    // Each name is looked up right after the header of the box before it, which fits plain
    // containers like "mdia" but not "meta" or "stsd", whose own fields can come first.
    for (std::string_view type : path) {
        const std::optional<Box> child =
            findBox(source, parent.offset + parent.header, parent.end(), type);
        if (!child || child->end() > parent.end()) {
            return std::nullopt;
        }
        parent = *child;
    }
    return parent;
}

// The body of a box after its header, whole, or nothing.
std::optional<std::vector<unsigned char>> bodyOf(ByteSource& source, const Box& box) {
    // Tables of this size hold more samples than kMaxContainerChapters.
    constexpr std::uint64_t kMaxTable = 16ULL << 20;
    // A 64-bit box with a stated length under 16 makes this wrap to a huge number, which the limit
    // below refuses.
    const std::uint64_t length = box.length - box.header;
    if (length > kMaxTable) {
        return std::nullopt;
    }
    std::vector<unsigned char> body(static_cast<std::size_t>(length));
    if (source.Read(box.offset + box.header, body) != body.size()) {
        return std::nullopt;
    }
    return body;
}

// A field that doesn't lie wholly inside the body reads as 0.
std::uint64_t fieldAt(const std::vector<unsigned char>& body, std::size_t at, std::size_t bytes) {
    return at + bytes <= body.size() ? bigEndian(std::span(body).subspan(at, bytes)) : 0;
}

// A full box's table: its entry count (after version and flags), and
// whether `width` bytes per entry fit in the body.
std::optional<std::uint64_t>
entryCount(const std::vector<unsigned char>& body, std::size_t first, std::size_t width) {
    if (body.size() < first) {
        return std::nullopt;
    }
    // The count is the 4 bytes just before the entries. Dividing the space avoids a product that
    // might overflow: 32 bytes with `first` 8 and `width` 12 hold 2 entries, so a count of 3 is
    // refused.
    const std::uint64_t count = fieldAt(body, first - 4, 4);
    if (count > (body.size() - first) / width) {
        return std::nullopt;
    }
    return count;
}

std::uint32_t trackID(ByteSource& source, const Box& trak) {
    const std::optional<Box> tkhd = boxAt(source, trak, {"tkhd"});
    const auto body = tkhd ? bodyOf(source, *tkhd) : std::nullopt;
    if (!body || body->empty()) {
        return 0;
    }
    // The 64-bit times of version 1 move the id from byte 12 to byte 20. A 0 stands for an id that
    // can't be read.
    return static_cast<std::uint32_t>(fieldAt(*body, (*body)[0] == 1 ? 20 : 12, 4));
}

// The ids the track names as its chapters ("tref/chap").
std::vector<std::uint32_t> chapterReferences(ByteSource& source, const Box& trak) {
    std::vector<std::uint32_t> ids;
    const std::optional<Box> chap = boxAt(source, trak, {"tref", "chap"});
    const auto body = chap ? bodyOf(source, *chap) : std::nullopt;
    for (std::size_t at = 0; body && at + 4 <= body->size(); at += 4) {
        ids.push_back(static_cast<std::uint32_t>(fieldAt(*body, at, 4)));
    }
    return ids;
}

// Where each sample of the track starts and how long it is, from its sample
// table, and its start in the track's time scale.
struct Sample {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t start = 0;
};

// Joins four tables: "stsz" gives sizes, "stts" durations, "stsc" samples per chunk, and "stco" or
// "co64" chunk offsets. Samples get their sizes first, because the offset pass adds them up.
std::optional<std::vector<Sample>> samplesOf(ByteSource& source, const Box& stbl) {
    const std::optional<Box> stsz = boxAt(source, stbl, {"stsz"});
    const std::optional<Box> stts = boxAt(source, stbl, {"stts"});
    const std::optional<Box> stsc = boxAt(source, stbl, {"stsc"});
    std::optional<Box> stco = boxAt(source, stbl, {"stco"});
    // Set before the fallback, so it still tells later which table was found: 4-byte offsets in
    // "stco", 8-byte ones in "co64".
    const bool wide = !stco;
    if (wide) {
        stco = boxAt(source, stbl, {"co64"});
    }
    if (!stsz || !stts || !stsc || !stco) {
        return std::nullopt;
    }
    const auto sizes = bodyOf(source, *stsz);
    const auto times = bodyOf(source, *stts);
    const auto chunks = bodyOf(source, *stsc);
    const auto offsets = bodyOf(source, *stco);
    if (!sizes || !times || !chunks || !offsets || sizes->size() < 12) {
        return std::nullopt;
    }
    const std::uint64_t fixed_size = fieldAt(*sizes, 4, 4);
    const std::uint64_t count = fieldAt(*sizes, 8, 4);
    const auto time_entries = entryCount(*times, 8, 8);
    const auto chunk_entries = entryCount(*chunks, 8, 12);
    const auto offset_entries = entryCount(*offsets, 8, wide ? 8 : 4);
    // A nonzero fixed size applies to all samples and needs no list, so `count` is held against
    // the body only when sizes are listed, 4 bytes each after the first 12.
    if (!time_entries || !chunk_entries || !offset_entries ||
        (fixed_size == 0 && count > (sizes->size() - 12) / 4)) {
        return std::nullopt;
    }
    std::vector<Sample> samples;
    // Caps the memory: with a fixed size nothing in the body backs `count`, a 32-bit number.
    const std::uint64_t kept = std::min<std::uint64_t>(count, kMaxContainerChapters);
    samples.reserve(static_cast<std::size_t>(kept));
    for (std::uint64_t i = 0; i < kept; ++i) {
        samples.push_back({.offset = 0,
                           .size = fixed_size != 0 ? fixed_size : fieldAt(*sizes, 12 + i * 4, 4),
                           .start = 0});
    }
    // Start times: each entry gives so many samples the same duration.
    std::uint64_t time = 0;
    std::size_t next = 0;
    // Entries (2, 1000) and (1, 500) give starts 0, 1000 and 2000. Both loops test `next`, so a
    // run of billions ends at the last kept sample.
    for (std::uint64_t e = 0; e < *time_entries && next < samples.size(); ++e) {
        const std::uint64_t run = fieldAt(*times, 8 + e * 8, 4);
        const std::uint64_t delta = fieldAt(*times, 12 + e * 8, 4);
        for (std::uint64_t k = 0; k < run && next < samples.size(); ++k) {
            samples[next++].start = time;
            time += delta;
        }
    }
    // Offsets: chunks hold runs of samples, one after the other.
    next = 0;
    for (std::uint64_t e = 0; e < *chunk_entries && next < samples.size(); ++e) {
        // Chunks count from 1, and an entry holds until the next one's first chunk. With 4 offsets
        // and entries (1, 2 samples) and (3, 1 sample), chunks 1 and 2 hold two samples each,
        // chunks 3 and 4 one each.
        const std::uint64_t first = fieldAt(*chunks, 8 + e * 12, 4);
        const std::uint64_t per_chunk = fieldAt(*chunks, 12 + e * 12, 4);
        const std::uint64_t last =
            e + 1 < *chunk_entries ? fieldAt(*chunks, 8 + (e + 1) * 12, 4) - 1 : *offset_entries;
        // `chunk >= 1` keeps chunk - 1 from wrapping, and the offset count bounds the loop even
        // when a next entry of 0 makes `last` huge.
        for (std::uint64_t chunk = first;
             chunk >= 1 && chunk <= last && chunk <= *offset_entries && next < samples.size();
             ++chunk) {
            std::uint64_t at = wide ? fieldAt(*offsets, 8 + (chunk - 1) * 8, 8)
                                    : fieldAt(*offsets, 8 + (chunk - 1) * 4, 4);
            for (std::uint64_t k = 0; k < per_chunk && next < samples.size(); ++k) {
                samples[next].offset = at;
                at += samples[next++].size;
            }
        }
    }
    // A sample without an offset would be read from byte 0, so the whole list is refused instead.
    if (next < samples.size()) {
        return std::nullopt;
    }
    return samples;
}

// A chapter sample's title: a 16-bit length, then UTF-8 text (UTF-16 with
// its byte order mark is read for its ASCII and Latin-1 characters).
std::string sampleTitle(ByteSource& source, const Sample& sample) {
    std::array<unsigned char, 2> length{};
    if (sample.size < 2 || source.Read(sample.offset, length) != 2) {
        return {};
    }
    // The stated length can't reach past the sample, and at most 4096 bytes of a title are read.
    // The local `text` hides the text() helper from here on.
    const std::uint64_t bytes = std::min<std::uint64_t>(bigEndian(length), sample.size - 2);
    std::vector<unsigned char> text(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 4096)));
    // Shrinks to what was really read, so a cut file gives a shorter title, not one padded with
    // zero bytes.
    text.resize(source.Read(sample.offset + 2, text));
    if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
        std::string out;
        for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
            // 00 E9 is code 0xE9 and becomes the UTF-8 bytes C3 A9. Codes from 0x100 up are left
            // out, and so is an odd last byte.
            const unsigned code = text[i] << 8 | text[i + 1];
            if (code < 0x80) {
                out.push_back(static_cast<char>(code));
            } else if (code < 0x100) {
                out.push_back(static_cast<char>(0xC0 | code >> 6));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
        }
        return out;
    }
    return std::string(text.begin(), text.end());
}

} // namespace

std::vector<ContainerChapter> Mp4ChapterTrack(ByteSource& source) {
    const std::optional<Box> moov = findBox(source, 0, source.size(), "moov");
    if (!moov) {
        return {};
    }
    const std::vector<Box> tracks = childBoxes(source, *moov, "trak");
    // References are gathered before any track is matched, because the chapter track may stand
    // before or after the track that names it.
    std::vector<std::uint32_t> named;
    for (const Box& trak : tracks) {
        for (std::uint32_t id : chapterReferences(source, trak)) {
            named.push_back(id);
        }
    }
    for (const Box& trak : tracks) {
        if (named.empty() || std::ranges::find(named, trackID(source, trak)) == named.end()) {
            continue;
        }
        const std::optional<Box> mdhd = boxAt(source, trak, {"mdia", "mdhd"});
        const auto header = mdhd ? bodyOf(source, *mdhd) : std::nullopt;
        const std::optional<Box> stbl = boxAt(source, trak, {"mdia", "minf", "stbl"});
        const auto samples = stbl ? samplesOf(source, *stbl) : std::nullopt;
        // The first named track in file order decides: when its tables can't be read, no later one
        // is tried.
        if (!header || header->empty() || !samples) {
            return {};
        }
        const std::uint64_t scale = fieldAt(*header, (*header)[0] == 1 ? 20 : 12, 4);
        if (scale == 0) {
            return {};
        }
        std::vector<ContainerChapter> chapters;
        for (const Sample& sample : *samples) {
            // A start of 66150 at scale 44100 is 1500 ms. At most 65536 samples with 32-bit
            // durations keep starts under 2^48, so the result fits even at scale 1. A sample
            // without a readable title still makes a chapter.
            chapters.push_back({.start_ms = static_cast<std::int64_t>(
                                    static_cast<long double>(sample.start) * 1000.0L / scale),
                                .title = sampleTitle(source, sample)});
        }
        return chapters;
    }
    return {};
}

bool IsWebM(ByteSource& source) {
    const std::optional<Element> header = readElement(source, 0);
    if (!header || header->id != kEbmlHeader || !header->size) {
        return false;
    }
    bool webm = false;
    eachChild(source, *header, 64, [&](const Element& child) {
        if (child.id != kDocType) {
            return true;
        }
        std::array<unsigned char, 8> type{};
        // Zero padding up to 8 bytes is accepted: "webm" followed by a zero passes, "webmx"
        // doesn't. The size test has to come first, since first() beyond the array is undefined.
        webm = child.size && *child.size <= type.size() &&
               source.Read(child.data, std::span(type).first(*child.size)) == *child.size &&
               text(std::span(type).first(*child.size)).substr(0, 4) == "webm" &&
               (*child.size == 4 || type[4] == 0);
        return false;
    });
    return webm;
}

std::optional<std::int64_t> WebMDuration(ByteSource& source) {
    const std::optional<Element> header = readElement(source, 0);
    if (!header || !header->size) {
        return std::nullopt;
    }
    // The first element is only stepped over: its id and type are what IsWebM checks. The segment
    // has to follow it at once.
    const std::optional<Element> segment = readElement(source, header->data + *header->size);
    if (!segment || segment->id != kSegment) {
        return std::nullopt;
    }
    std::uint64_t scale = kDefaultTimecodeScale;
    std::optional<double> ticks;
    eachChild(source, *segment, kMaxSegmentElements, [&](const Element& child) {
        if (child.id == kCluster) {
            return false; // the media data: Info would have come before it
        }
        if (child.id != kInfo) {
            return true;
        }
        // The walk goes on after either field, so scale and duration may come in any order and are
        // multiplied only afterwards. The first Info decides, as the outer walk stops there.
        eachChild(source, child, 64, [&](const Element& field) {
            if (field.id == kTimecodeScale) {
                scale = readUnsigned(source, field).value_or(kDefaultTimecodeScale);
            } else if (field.id == kDuration) {
                ticks = readFloat(source, field);
            }
            return true;
        });
        return false;
    });
    // isfinite also catches NaN, which would slip through each comparison here and below and reach
    // the cast.
    if (!ticks || !std::isfinite(*ticks) || *ticks <= 0 || scale == 0) {
        return std::nullopt;
    }
    // 181000 ticks of 500000 ns each are 90500 ms.
    const double milliseconds = *ticks * static_cast<double>(scale) / 1e6;
    if (milliseconds < 1.0 || milliseconds > 1e15) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(milliseconds);
}

} // namespace handler

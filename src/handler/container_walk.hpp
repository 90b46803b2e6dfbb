// Our own small readers of media containers, used by the probe helper beside
// TagLib: a file's bytes read with a budget, the nesting depth of its MP4
// boxes as TagLib's box reader would descend, an MP4 movie's duration, and a
// WebM file's duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace handler {

// Reads of a descriptor from `start` on, with pread, until `budget` bytes
// have been read; past it every read gives nothing, and the facts read are
// not trusted.
class ByteSource {
public:
    ByteSource(int fd, std::uint64_t start, std::uint64_t budget);

    // The bytes from `start` to the end of the file.
    [[nodiscard]] std::uint64_t size() const { return size_; }

    // Fills the front of `out` from `offset` (counted from `start`): the
    // number of bytes read, short at the end of the file or of the budget.
    [[nodiscard]] std::size_t Read(std::uint64_t offset, std::span<unsigned char> out);

    [[nodiscard]] bool exhausted() const { return left_ == 0; }

private:
    int fd_;
    std::uint64_t start_;
    std::uint64_t size_ = 0;
    std::uint64_t left_;
};

// The offset after the ID3v2 tags at the start of the file (0 when none).
// Readers are given the file from there on: the tags carry nothing we use,
// and a tag's frames may inflate to gigabytes.
[[nodiscard]] std::uint64_t LeadingTagsEnd(int fd);

// How deep TagLib's MP4 reader would recurse into the boxes of `source`; it
// descends once per level, on the thread's stack, so a file of nested boxes
// can exhaust it. Counting stops once `limit` is passed.
[[nodiscard]] int Mp4Depth(ByteSource& source, int limit);

// The duration in the movie header ("moov/mvhd"), in milliseconds; nullopt
// when there is none or it is zero. Read for videos without a sound track.
[[nodiscard]] std::optional<std::int64_t> Mp4MovieDuration(ByteSource& source);

// A chapter as the container marks it: where it starts and its title.
struct ContainerChapter {
    std::int64_t start_ms = 0;
    std::string title;
};

// At most this many chapters are read from one file.
inline constexpr std::size_t kMaxContainerChapters = 65536;

// The chapters of an MP4 file's chapter track: the text track another track
// names in its "tref/chap" box, one sample per chapter (a 16-bit length,
// then the title), timed by the track's sample durations. Empty when the
// file has none or its tables can't be read whole.
[[nodiscard]] std::vector<ContainerChapter> Mp4ChapterTrack(ByteSource& source);

// Whether the file is an EBML document of type "webm".
[[nodiscard]] bool IsWebM(ByteSource& source);

// The segment's duration from its Info element, in milliseconds; nullopt
// when there is none (live recordings often leave it out) or it is zero.
[[nodiscard]] std::optional<std::int64_t> WebMDuration(ByteSource& source);

} // namespace handler

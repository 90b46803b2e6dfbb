#include "handler/audio_facts.hpp"

#include "handler/chapters.hpp"
#include "handler/container_walk.hpp"
#include "handler/credits.hpp"
#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/chapterframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

using OpenFn = std::unique_ptr<TagLib::File> (*)(TagLib::IOStream*);

// Headers, tables of contents and tags of the largest real files stay well
// within this; a file made to send a reader scanning (one frame header, then
// gigabytes of nothing) would otherwise keep it busy until its time is up.
constexpr std::uint64_t kReadBudget = 64ULL << 20;
// Real MP4 files nest their boxes seven or eight deep; TagLib's reader
// descends once per level on the stack, without a limit of its own.
constexpr int kMaxMp4Depth = 64;

// The file from the end of its leading tags on, read-only, as TagLib reads
// it: reads past the budget answer "end of file", so every reader's scan
// ends, and the facts it gave are not trusted.
class ProbeStream final : public TagLib::IOStream {
public:
    explicit ProbeStream(ByteSource& source)
        : source_(source) {}

    TagLib::FileName name() const override { return ""; }

    TagLib::ByteVector readBlock(unsigned long length) override {
        const std::uint64_t left = position_ < source_.size() ? source_.size() - position_ : 0;
        TagLib::ByteVector block(static_cast<unsigned int>(std::min<std::uint64_t>(length, left)));
        const std::size_t got = source_.Read(
            position_, std::span(reinterpret_cast<unsigned char*>(block.data()), block.size()));
        block.resize(static_cast<unsigned int>(got));
        position_ += got;
        return block;
    }

    void writeBlock(const TagLib::ByteVector&) override {}

    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}

    void removeBlock(unsigned long, unsigned long) override {}

    bool readOnly() const override { return true; }

    bool isOpen() const override { return true; }

    void seek(long offset, Position p) override {
        const long base = p == Beginning ? 0 : p == Current ? position_ : length();
        position_ = static_cast<std::uint64_t>(std::max(0L, base + offset));
    }

    void clear() override {}

    long tell() const override { return static_cast<long>(position_); }

    long length() override { return static_cast<long>(source_.size()); }

    void truncate(long) override {}

private:
    ByteSource& source_;
    std::uint64_t position_ = 0;
};

struct Container {
    bool (*supported)(TagLib::IOStream*);
    OpenFn open;
    std::string_view extension;
    std::string_view name; // what a refusal calls it
    // Served types that already describe this container; any other means the
    // name lies about the content.
    std::array<std::string_view, 4> fitting_types;
};

// The fast read style: durations from headers, never from a scan of the
// stream, where a file allows both.
template <class File>
std::unique_ptr<TagLib::File> openFile(TagLib::IOStream* stream) {
    return std::make_unique<File>(stream, true, TagLib::AudioProperties::Fast);
}

// Readers that take ID3v2 frames; the tags before the audio are out of their
// sight, and any frame they find later is TagLib's own kind.
template <class File>
std::unique_ptr<TagLib::File> openWithFrames(TagLib::IOStream* stream) {
    return std::make_unique<File>(
        stream, TagLib::ID3v2::FrameFactory::instance(), true, TagLib::AudioProperties::Fast);
}

// The most specific signatures first: MPEG's test only looks for a frame
// sync, which other containers can contain by chance.
const std::array<Container, 14> kContainers = {{
    {TagLib::MP4::File::isSupported,
     openFile<TagLib::MP4::File>,
     ".m4a",
     "MP4",
     {"audio/mp4", "video/mp4", "audio/x-m4a", "video/quicktime"}},
    {TagLib::FLAC::File::isSupported,
     openWithFrames<TagLib::FLAC::File>,
     ".flac",
     "FLAC",
     {"audio/flac"}},
    {TagLib::Ogg::Opus::File::isSupported,
     openFile<TagLib::Ogg::Opus::File>,
     ".opus",
     "Ogg Opus",
     {"audio/ogg", "audio/opus", "video/ogg"}},
    {TagLib::Ogg::Vorbis::File::isSupported,
     openFile<TagLib::Ogg::Vorbis::File>,
     ".ogg",
     "Ogg Vorbis",
     {"audio/ogg", "video/ogg"}},
    {TagLib::Ogg::FLAC::File::isSupported,
     openFile<TagLib::Ogg::FLAC::File>,
     ".oga",
     "Ogg FLAC",
     {"audio/ogg", "video/ogg"}},
    {TagLib::Ogg::Speex::File::isSupported,
     openFile<TagLib::Ogg::Speex::File>,
     ".spx",
     "Speex",
     {"audio/ogg", "audio/x-speex"}},
    {TagLib::RIFF::WAV::File::isSupported,
     openFile<TagLib::RIFF::WAV::File>,
     ".wav",
     "WAV",
     {"audio/wav", "audio/x-wav", "audio/vnd.wave"}},
    {TagLib::RIFF::AIFF::File::isSupported,
     openFile<TagLib::RIFF::AIFF::File>,
     ".aiff",
     "AIFF",
     {"audio/x-aiff", "audio/aiff"}},
    {TagLib::ASF::File::isSupported,
     openFile<TagLib::ASF::File>,
     ".wma",
     "ASF",
     {"audio/x-ms-wma", "video/x-ms-wmv", "video/x-ms-asf"}},
    {TagLib::MPC::File::isSupported,
     openFile<TagLib::MPC::File>,
     ".mpc",
     "Musepack",
     {"audio/x-musepack"}},
    {TagLib::WavPack::File::isSupported,
     openFile<TagLib::WavPack::File>,
     ".wv",
     "WavPack",
     {"audio/x-wavpack", "audio/wavpack"}},
    {TagLib::APE::File::isSupported,
     openFile<TagLib::APE::File>,
     ".ape",
     "Monkey's Audio",
     {"audio/x-ape", "audio/ape"}},
    {TagLib::TrueAudio::File::isSupported,
     openFile<TagLib::TrueAudio::File>,
     ".tta",
     "TrueAudio",
     {"audio/x-tta"}},
    {TagLib::MPEG::File::isSupported,
     openWithFrames<TagLib::MPEG::File>,
     ".mp3",
     "MPEG audio",
     {"audio/mpeg", "audio/mp3"}},
}};

// Read by our own walker, not TagLib (which has no Matroska reader).
constexpr Container kWebM = {nullptr, nullptr, ".webm", "WebM", {"video/webm", "audio/webm"}};

const Container* findContainer(std::string_view extension) {
    for (const Container& container : kContainers) {
        if (container.extension == extension) {
            return &container;
        }
    }
    return extension == kWebM.extension ? &kWebM : nullptr;
}

// A type without its parameters, as the fitting types are written.
std::string_view essence(std::string_view type) {
    return type.substr(0, type.find(';'));
}

std::optional<std::int64_t> fileSize(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_size);
}

// The helper's answers.
std::string accepted(const Container& container, std::int64_t milliseconds) {
    // Rounded, so a 59.6 s file is a minute long, as players show it.
    return "ok " + std::string(container.extension) + " " +
           std::to_string((milliseconds + 500) / 1000);
}

std::string refused(std::string_view found) {
    return "no " + std::string(found);
}

std::string withoutDuration(const Container& container) {
    return refused(std::string(container.name) + " with no duration");
}

// What the file looks like when no reader took it.
std::string sniffed(ByteSource& source, bool after_tags) {
    std::array<unsigned char, 512> head{};
    const std::size_t got = source.Read(0, head);
    if (got == 0) {
        return refused(after_tags ? "an ID3 tag and no audio" : "an empty file");
    }
    return refused(SniffedFound(std::string_view(reinterpret_cast<const char*>(head.data()), got)));
}

std::optional<std::int64_t> tagLibDuration(const Container& container, ByteSource& source) {
    ProbeStream stream(source);
    std::unique_ptr<TagLib::File> opened = container.open(&stream);
    const TagLib::AudioProperties* properties =
        opened->isValid() ? opened->audioProperties() : nullptr;
    if (properties == nullptr || properties->lengthInMilliseconds() <= 0 || source.exhausted()) {
        return std::nullopt;
    }
    return properties->lengthInMilliseconds();
}

std::string readMp4(const Container& container, int fd, std::uint64_t start) {
    ByteSource walk(fd, start, kReadBudget);
    if (Mp4Depth(walk, kMaxMp4Depth) > kMaxMp4Depth) {
        return refused("MP4 nested too deeply");
    }
    if (walk.exhausted()) {
        return withoutDuration(container);
    }
    ByteSource source(fd, start, kReadBudget);
    std::optional<std::int64_t> milliseconds = tagLibDuration(container, source);
    if (!milliseconds) {
        // A video without a sound track: the movie's own length.
        ByteSource movie(fd, start, kReadBudget);
        milliseconds = Mp4MovieDuration(movie);
    }
    return milliseconds ? accepted(container, *milliseconds) : withoutDuration(container);
}

// The helper's facts of the file open at `fd`: "<extension> <seconds>",
// the extension one of ours.
std::expected<AudioFormat, MediaRefusal> probeAudio(const UniqueFd& fd) {
    auto facts = RunProbe("audio", fd.get());
    if (!facts) {
        return std::unexpected(std::move(facts.error()));
    }
    const std::string_view rest = *facts;
    const std::size_t space = rest.find(' ');
    const Container* container = findContainer(rest.substr(0, space));
    const std::string_view digits =
        space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (container == nullptr || digits.empty() || ec != std::errc() ||
        end != digits.data() + digits.size() || seconds < 0) {
        return std::unexpected(MediaRefusal{});
    }
    return AudioFormat{.extension = container->extension, .duration = seconds};
}

} // namespace

std::string NotAudioMessage(const MediaRefusal& refusal) {
    return RefusalMessage("That file is not audio we can read", refusal);
}

std::string ReadAudioFacts(int fd) {
    const std::uint64_t start = LeadingTagsEnd(fd);
    if (ByteSource ebml(fd, start, kReadBudget); IsWebM(ebml)) {
        ByteSource source(fd, start, kReadBudget);
        const std::optional<std::int64_t> milliseconds = WebMDuration(source);
        return milliseconds ? accepted(kWebM, *milliseconds) : withoutDuration(kWebM);
    }
    for (const Container& container : kContainers) {
        ByteSource source(fd, start, kReadBudget);
        ProbeStream stream(source);
        if (!container.supported(&stream)) {
            continue;
        }
        if (container.extension == ".m4a") {
            return readMp4(container, fd, start);
        }
        ByteSource reading(fd, start, kReadBudget);
        const std::optional<std::int64_t> milliseconds = tagLibDuration(container, reading);
        return milliseconds ? accepted(container, *milliseconds) : withoutDuration(container);
    }
    ByteSource head(fd, start, kReadBudget);
    return sniffed(head, start > 0);
}

namespace {

// The text of an ID3v2 chapter's first embedded frame of `id`, as UTF-8.
std::string embeddedText(const TagLib::ID3v2::ChapterFrame& chapter, const char* id) {
    const TagLib::ID3v2::FrameList& frames = chapter.embeddedFrameListMap()[id];
    if (frames.isEmpty()) {
        return {};
    }
    if (const auto* link = dynamic_cast<const TagLib::ID3v2::UserUrlLinkFrame*>(frames.front())) {
        return link->url().to8Bit(true);
    }
    return frames.front()->toString().to8Bit(true);
}

// The "CHAP" frames of the MP3's leading ID3v2 tag. Read here, in a helper
// of its own: a tag's frames may inflate beyond the helper's limits, which
// then costs the chapters only.
std::vector<ContainerChapter> id3Chapters(int fd, std::vector<std::string>& links) {
    ByteSource source(fd, 0, kReadBudget);
    ProbeStream stream(source);
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    TagLib::ID3v2::Tag* tag = file.isValid() ? file.ID3v2Tag() : nullptr;
    std::vector<ContainerChapter> chapters;
    if (tag == nullptr) {
        return chapters;
    }
    for (const TagLib::ID3v2::Frame* frame : tag->frameList("CHAP")) {
        const auto* chapter = dynamic_cast<const TagLib::ID3v2::ChapterFrame*>(frame);
        if (chapter == nullptr || chapters.size() == kMaxContainerChapters) {
            continue;
        }
        chapters.push_back(
            {.start_ms = chapter->startTime(), .title = embeddedText(*chapter, "TIT2")});
        links.push_back(embeddedText(*chapter, "WXXX"));
    }
    return chapters;
}

} // namespace

std::string ReadAudioChapters(int fd) {
    std::vector<std::string> links;
    std::vector<ContainerChapter> found;
    ByteSource mp4(fd, 0, kReadBudget);
    ProbeStream stream(mp4);
    if (TagLib::MP4::File::isSupported(&stream)) {
        ByteSource walk(fd, 0, kReadBudget);
        found = Mp4ChapterTrack(walk);
    } else {
        found = id3Chapters(fd, links);
    }
    std::vector<Chapter> chapters;
    chapters.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::string link = i < links.size() ? links[i] : std::string();
        chapters.push_back({.StartTime = static_cast<double>(found[i].start_ms) / 1000.0,
                            .Title = std::move(found[i].title),
                            .URL = WebAddress(link) ? std::move(link) : std::string(),
                            .Img = {},
                            .EndTime = std::nullopt,
                            .TOC = true});
    }
    // Frames list chapters in any order; the list is by time, and a chapter
    // the file left untitled is named by its place.
    std::ranges::stable_sort(chapters, {}, &Chapter::StartTime);
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (chapters[i].Title.find_first_not_of(" \t\r\n") == std::string::npos) {
            chapters[i].Title = "Chapter " + std::to_string(i + 1);
        }
    }
    return ProbeAccepted(WriteChaptersFile(chapters));
}

std::vector<Chapter> ProbeAudioChapters(const http::FormFile& file,
                                        std::optional<std::int64_t> duration) {
    const UniqueFd fd = ReadOnlyCopy(file);
    auto answer = RunProbe("chapters", fd.get());
    // What the file says may not be what we keep: chapters at one time, or
    // past the end, are not a list; the audio is taken all the same.
    auto read = answer ? ParseChaptersFile(*answer, duration)
                       : std::expected<std::vector<Chapter>, std::string>();
    return read ? *std::move(read) : std::vector<Chapter>();
}

std::expected<AudioFormat, MediaRefusal> ProbeAudioFile(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return probeAudio(fd);
}

std::expected<AudioFormat, MediaRefusal> ProbeAudio(const http::FormFile& file) {
    return probeAudio(ReadOnlyCopy(file));
}

bool ExtensionFits(std::string_view filename, const AudioFormat& format) {
    const Container* container = findContainer(format.extension);
    if (container == nullptr) {
        return false;
    }
    const std::string served = http::TypeByExtension(filename);
    for (std::string_view type : container->fitting_types) {
        if (!type.empty() && essence(served) == type) {
            return true;
        }
    }
    return false;
}

std::string ServedType(const fs::path& file) {
    if (std::string type = http::TypeByExtension(file.filename().string()); !type.empty()) {
        return type;
    }
    constexpr std::size_t kSniffLength = 512;
    std::string head(kSniffLength, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return http::DetectContentType(head);
}

void CompleteAudioFacts(std::vector<store::Episode>& episodes,
                        const std::filesystem::path& upload_root) {
    for (store::Episode& episode : episodes) {
        if (episode.AudioPath.empty() || (episode.Audio.Size && !episode.Audio.MediaType.empty())) {
            continue;
        }
        const std::filesystem::path file = upload_root / episode.AudioPath;
        struct stat st{};
        const bool present = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!episode.Audio.Size && present) {
            episode.Audio.Size = static_cast<std::int64_t>(st.st_size);
        }
        if (episode.Audio.MediaType.empty()) {
            // A missing file is still announced with the type it would be served with.
            episode.Audio.MediaType =
                present ? ServedType(file) : http::TypeByExtension(episode.AudioPath);
        }
    }
}

store::Result<void> AdoptAudioFacts(store::Store& store, const fs::path& upload_root) {
    // A batch at a time, so a host of a million such rows is adopted in
    // constant memory; a row whose file is missing waits for the next start.
    constexpr std::int64_t kBatch = 1000;
    for (std::int64_t after = 0;;) {
        auto episodes = store.EpisodesWithoutAudioFacts(after, kBatch);
        if (!episodes) {
            return std::unexpected(std::move(episodes.error()));
        }
        if (episodes->empty()) {
            return {};
        }
        after = episodes->back().ID;
        CompleteAudioFacts(*episodes, upload_root);
        std::vector<std::pair<std::int64_t, store::AudioFacts>> found;
        for (store::Episode& episode : *episodes) {
            // A file that is missing now may appear later: its row stays open.
            if (episode.Audio.Size) {
                found.emplace_back(episode.ID, std::move(episode.Audio));
            }
        }
        if (!found.empty()) {
            if (auto kept = store.KeepAudioFacts(found); !kept) {
                return kept;
            }
        }
    }
}

StoredAudio
ReadStoredAudio(const MediaStore& media, std::string upload_path, const AudioFormat& format) {
    StoredAudio stored{.upload_path = std::move(upload_path), .facts = {}};
    if (!ExtensionFits(stored.upload_path, format)) {
        // Keeping the old name when the new one is taken still serves the file.
        if (auto renamed = media.ChangeExtension(stored.upload_path, format.extension)) {
            stored.upload_path = *std::move(renamed);
        }
    }
    stored.facts.Duration = format.duration;
    if (media.InBucket(stored.upload_path)) {
        if (std::optional<std::uint64_t> size = media.Size(stored.upload_path)) {
            stored.facts.Size = static_cast<std::int64_t>(*size);
        }
        stored.facts.MediaType = http::TypeByExtension(stored.upload_path);
        if (stored.facts.MediaType.empty()) {
            stored.facts.MediaType = "application/octet-stream";
        }
        return stored;
    }
    const fs::path file = media.Root() / stored.upload_path;
    stored.facts.Size = fileSize(file);
    stored.facts.MediaType = ServedType(file);
    return stored;
}

} // namespace handler

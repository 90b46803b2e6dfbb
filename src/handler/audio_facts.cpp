#include "handler/audio_facts.hpp"

#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <span>

#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

using OpenFn = std::unique_ptr<TagLib::File> (*)(TagLib::IOStream*);

// Headers, tables of contents and tags of the largest real files stay well
// within this; a file made to send a reader scanning (one frame header, then
// gigabytes of nothing) would otherwise keep it busy for a minute.
constexpr unsigned long kReadBudget = 16UL << 20;

// The stored file, read-only, that answers "end of file" once the reads have
// used up their budget: every reader's scan then ends, and the facts it gave
// are not trusted.
class BudgetedStream final : public TagLib::IOStream {
public:
    explicit BudgetedStream(const fs::path& file)
        : file_(file.c_str(), true) {}

    [[nodiscard]] bool exhausted() const { return left_ == 0; }

    TagLib::FileName name() const override { return file_.name(); }

    TagLib::ByteVector readBlock(unsigned long length) override {
        length = std::min(length, left_);
        left_ -= length;
        return length == 0 ? TagLib::ByteVector() : file_.readBlock(length);
    }

    void writeBlock(const TagLib::ByteVector&) override {}

    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}

    void removeBlock(unsigned long, unsigned long) override {}

    bool readOnly() const override { return true; }

    bool isOpen() const override { return file_.isOpen(); }

    // Once spent, seeking is skipped too: a reader scanning backwards seeks
    // before every read, and those calls were what the time went to.
    void seek(long offset, Position p) override {
        if (!exhausted()) {
            file_.seek(offset, p);
        }
    }

    void clear() override { file_.clear(); }

    long tell() const override { return file_.tell(); }

    long length() override { return file_.length(); }

    void truncate(long) override {}

private:
    TagLib::FileStream file_;
    unsigned long left_ = kReadBudget;
};

struct Container {
    bool (*supported)(TagLib::IOStream*);
    OpenFn open;
    std::string_view extension;
    // Served types that already describe this container; any other means the
    // name lies about the content.
    std::array<std::string_view, 3> fitting_types;
};

template <class File>
std::unique_ptr<TagLib::File> openPlain(TagLib::IOStream* stream) {
    return std::make_unique<File>(stream, true, TagLib::AudioProperties::Average);
}

template <class File>
std::unique_ptr<TagLib::File> openWithFrames(TagLib::IOStream* stream) {
    return std::make_unique<File>(
        stream, TagLib::ID3v2::FrameFactory::instance(), true, TagLib::AudioProperties::Average);
}

// The most specific signatures first: MPEG's test only looks for a frame
// sync, which other containers can contain by chance.
const std::array<Container, 9> kContainers = {{
    {TagLib::MP4::File::isSupported,
     openPlain<TagLib::MP4::File>,
     ".m4a",
     {"audio/mp4", "video/mp4", "audio/x-m4a"}},
    {TagLib::FLAC::File::isSupported, openWithFrames<TagLib::FLAC::File>, ".flac", {"audio/flac"}},
    {TagLib::Ogg::Opus::File::isSupported,
     openPlain<TagLib::Ogg::Opus::File>,
     ".opus",
     {"audio/ogg", "audio/opus", "video/ogg"}},
    {TagLib::Ogg::Vorbis::File::isSupported,
     openPlain<TagLib::Ogg::Vorbis::File>,
     ".ogg",
     {"audio/ogg", "video/ogg"}},
    {TagLib::Ogg::FLAC::File::isSupported,
     openPlain<TagLib::Ogg::FLAC::File>,
     ".oga",
     {"audio/ogg", "video/ogg"}},
    {TagLib::Ogg::Speex::File::isSupported,
     openPlain<TagLib::Ogg::Speex::File>,
     ".spx",
     {"audio/ogg", "audio/x-speex"}},
    {TagLib::RIFF::WAV::File::isSupported,
     openPlain<TagLib::RIFF::WAV::File>,
     ".wav",
     {"audio/wav", "audio/x-wav", "audio/vnd.wave"}},
    {TagLib::RIFF::AIFF::File::isSupported,
     openPlain<TagLib::RIFF::AIFF::File>,
     ".aiff",
     {"audio/x-aiff", "audio/aiff"}},
    {TagLib::MPEG::File::isSupported,
     openWithFrames<TagLib::MPEG::File>,
     ".mp3",
     {"audio/mpeg", "audio/mp3"}},
}};

const Container* findContainer(std::string_view extension) {
    for (const Container& container : kContainers) {
        if (container.extension == extension) {
            return &container;
        }
    }
    return nullptr;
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

} // namespace

std::optional<AudioFormat> ProbeAudio(const fs::path& file) {
    BudgetedStream stream(file);
    if (!stream.isOpen()) {
        return std::nullopt;
    }
    for (const Container& container : kContainers) {
        // isSupported leaves the stream's position anywhere.
        stream.seek(0, TagLib::IOStream::Beginning);
        if (!container.supported(&stream)) {
            continue;
        }
        stream.seek(0, TagLib::IOStream::Beginning);
        std::unique_ptr<TagLib::File> opened = container.open(&stream);
        if (!opened->isValid()) {
            continue;
        }
        AudioFormat format{.extension = container.extension, .duration = std::nullopt};
        if (const TagLib::AudioProperties* properties = opened->audioProperties();
            properties != nullptr && properties->lengthInMilliseconds() > 0 &&
            !stream.exhausted()) {
            // Rounded, so a 59.6 s file is a minute long, as players show it.
            format.duration = (properties->lengthInMilliseconds() + 500) / 1000;
        }
        return format;
    }
    return std::nullopt;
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

StoredAudio ReadStoredAudio(const MediaStore& media, std::string upload_path) {
    StoredAudio stored{.upload_path = std::move(upload_path), .facts = {}};
    std::optional<AudioFormat> format = ProbeAudio(media.Root() / stored.upload_path);
    if (format && !ExtensionFits(stored.upload_path, *format)) {
        // Keeping the old name when the new one is taken still serves the file.
        if (auto renamed = media.ChangeExtension(stored.upload_path, format->extension)) {
            stored.upload_path = *std::move(renamed);
        }
    }
    const fs::path file = media.Root() / stored.upload_path;
    stored.facts.Size = fileSize(file);
    stored.facts.Duration = format ? format->duration : std::nullopt;
    stored.facts.MediaType = ServedType(file);
    return stored;
}

} // namespace handler

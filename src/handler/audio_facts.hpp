// What an audio file says about itself: its format and duration read from its
// content (with TagLib, in the probe helper process), its size, and the type
// it is served with.
#pragma once

#include "handler/chapters.hpp"
#include "handler/media_probe.hpp"
#include "handler/media_store.hpp"
#include "http/multipart.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The container an audio (or video) file's bytes turned out to be.
struct AudioFormat {
    std::string_view extension;           // the usual one, ".m4a"
    std::optional<std::int64_t> duration; // whole seconds
};

// What the audio field says of a file that is not audio we can read:
// "That file is not audio we can read (found: image/jpeg)".
[[nodiscard]] std::string NotAudioMessage(const MediaRefusal& refusal);

// The format of an uploaded file, read by the probe helper from the content
// alone (the name is not consulted): a container TagLib reads as audio, or
// an MP4 or WebM video, with a duration. Anything else, and a helper that
// fails, is refused.
[[nodiscard]] std::expected<AudioFormat, MediaRefusal> ProbeAudio(const http::FormFile& file);
// The same for a file on disk.
[[nodiscard]] std::expected<AudioFormat, MediaRefusal>
ProbeAudioFile(const std::filesystem::path& file);

// In the helper: the format of the file open at `fd`, as the line the
// helper answers with ("ok .mp3 600" or "no image/jpeg").
[[nodiscard]] std::string ReadAudioFacts(int fd);

// In the helper: the chapters the audio file at `fd` carries (an MP3's ID3v2
// "CHAP" frames, an M4A's chapter track), as the line the helper answers
// with: "ok " and a JSON chapters file, its list empty when there are none.
[[nodiscard]] std::string ReadAudioChapters(int fd);

// The chapters an uploaded audio file carries, read by the probe helper, in
// order, untitled ones named "Chapter 3"; empty when it has none, when they
// are no list we keep (two at one time, past `duration`), or when the
// helper failed.
[[nodiscard]] std::vector<Chapter> ProbeAudioChapters(const http::FormFile& file,
                                                      std::optional<std::int64_t> duration);

// Whether a file named `filename` is served with a type that fits `format`.
[[nodiscard]] bool ExtensionFits(std::string_view filename, const AudioFormat& format);

struct StoredAudio {
    std::string upload_path; // possibly renamed to the extension its content calls for
    store::AudioFacts facts;
};

// The facts of the just stored upload `upload_path` in `media`, whose content
// was probed as `format`. A file whose content contradicts its extension
// ("talk.mp3" holding MP4) is renamed to the right one first, so that the type
// in the feed and the type the file server sends are the same.
[[nodiscard]] StoredAudio
ReadStoredAudio(const MediaStore& media, std::string upload_path, const AudioFormat& format);

// Fills in, for rows that do not carry them (written before the facts were
// kept, or by another tool), the audio file's size and served type from the
// file under `upload_root`. A missing file leaves the size unknown.
void CompleteAudioFacts(std::vector<store::Episode>& episodes,
                        const std::filesystem::path& upload_root);

// Keeps, once, the size and served type of every stored episode file whose
// row has none, so pages and feeds need not ask the disk for them again.
[[nodiscard]] store::Result<void> AdoptAudioFacts(store::Store& store,
                                                  const std::filesystem::path& upload_root);

// The type the file server sends for the file: by extension, else sniffed.
[[nodiscard]] std::string ServedType(const std::filesystem::path& file);

} // namespace handler

// What a stored audio file says about itself: its format and duration read
// from its content with TagLib, its size, and the type it is served with.
#pragma once

#include "handler/media_store.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The container an audio file's bytes turned out to be.
struct AudioFormat {
    std::string_view extension;           // the usual one, ".m4a"
    std::optional<std::int64_t> duration; // whole seconds, when the file tells
};

// Reads the format from the content alone (the name is not consulted) and
// the duration from the stream's own headers; nullopt for anything TagLib
// does not recognise. Reads only headers and indexes, never the whole file.
[[nodiscard]] std::optional<AudioFormat> ProbeAudio(const std::filesystem::path& file);

// Whether a file named `filename` is served with a type that fits `format`.
[[nodiscard]] bool ExtensionFits(std::string_view filename, const AudioFormat& format);

struct StoredAudio {
    std::string upload_path; // possibly renamed to the extension its content calls for
    store::AudioFacts facts;
};

// The facts of the just stored upload `upload_path` in `media`. A file whose
// content contradicts its extension ("talk.mp3" holding MP4) is renamed to the
// right one first, so that the type in the feed and the type the file server
// sends are the same. A file TagLib can't read keeps its name and gets its
// size from the file system and its type from the server's table.
[[nodiscard]] StoredAudio ReadStoredAudio(const MediaStore& media, std::string upload_path);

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

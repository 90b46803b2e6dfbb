// Writes the seeds too large to keep in the repository, made from the test
// samples: the crafted files a media reader must survive, and one real file
// of each kind beside them. Usage: make_seeds DIR (writes DIR/audio, DIR/image).
#include "../samples/media_samples.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"audio/nested_moov", samples::NestedMoov(100'000)},
        {"audio/id3_bomb", samples::Id3Bomb(512ULL << 20)},
        {"audio/id3_bomb_before_audio", samples::Id3Bomb(1 << 20) + samples::Mp3(2)},
        {"audio/mp3", samples::Mp3(2)},
        {"audio/m4a", samples::M4a(30)},
        {"audio/mp4_video", samples::Mp4Video(30)},
        {"audio/webm", samples::WebM(30'000)},
        {"audio/wav", samples::Wav(1)},
        {"image/png", samples::PngHeader(1400, 1400)},
        {"image/jpeg", samples::JpegHeader(3000, 3000)},
    };
    for (const auto& [name, bytes] : seeds) {
        if (!write(dir / name, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    return 0;
}

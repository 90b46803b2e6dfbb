// Reads an audio file's facts the way an upload does, several times, and
// prints the best wall time with what was read, so the upload bench can set
// that time beside the upload's own. Usage: bench_audio_facts FILE [rounds]
// The reading happens in the probe helper, which is this program run again.
#include "handler/audio_facts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <sys/resource.h>

int main(int argc, char** argv) {
    handler::ServeProbeCommand(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [rounds]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto format = handler::ProbeAudioFile(file);
        const std::string type = handler::ServedType(file);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        times.push_back(seconds);
        if (i == 0) {
            std::printf("format %s, duration %s s, served as %s\n",
                        format ? std::string(format->extension).c_str()
                               : handler::NotAudioMessage(format.error()).c_str(),
                        format && format->duration ? std::to_string(*format->duration).c_str()
                                                   : "unknown",
                        type.c_str());
        }
    }
    std::ranges::sort(times);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("metadata read: %.6f s (best of %d; median %.6f s), peak RSS %.1f MiB\n",
                times.front(),
                rounds,
                times[times.size() / 2],
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

// Media probing out of process: audio and image facts are read by a short-
// lived helper, this very program run again through /proc/self/exe with a
// hidden command, so that a reader that crashes, recurses without end or
// inflates a frame to gigabytes costs that helper only. The helper runs under
// limits (address space, CPU time, no file writes, no descriptors to open,
// no core, a system call filter) and the server waits for its answer a
// bounded wall-clock time. The helper limits itself and then waits for its
// request (the file's descriptor, passed over a socket), so one is started
// ahead of need and an upload waits only for the reading.
//
// Every program that probes must start with ServeProbeCommand.
#pragma once

#include "handler/files.hpp"
#include "http/multipart.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

// What a probed file turned out to be when it is not what was asked for
// ("image/jpeg", "MP4 nested too deeply"); empty when nothing is known, as
// when the helper failed.
struct MediaRefusal {
    std::string found;
};

// The hidden command: the helper's first argument.
inline constexpr std::string_view kProbeCommand = "__probe";

// The helper's limits.
struct ProbeLimits {
    std::uint64_t address_space = 256ULL << 20;
    int cpu_seconds = 5;
    std::chrono::milliseconds wall_time{10000};
};

// Runs the helper for `kind` ("audio", "chapters" or "image") on the file open at `fd`
// (read-only): the facts it read ("ok <facts>"), or the refusal naming what
// it found ("no <found>"). A helper that failed, overran its limits or timed
// out is a refusal naming nothing. The helper is killed once it answered or
// its time is up, and reaped soon after.
[[nodiscard]] std::expected<std::string, MediaRefusal>
RunProbe(std::string_view kind, int fd, const ProbeLimits& limits = {});

// The helper's answers: facts read, or what the file is instead.
[[nodiscard]] std::string ProbeAccepted(std::string_view facts);
[[nodiscard]] std::string ProbeRefused(std::string_view found);

// What a file that no reader took looks like from its first bytes: its
// sniffed type ("text/plain"), or "" when that says only "some bytes".
[[nodiscard]] std::string SniffedFound(std::string_view head);

// `refused` ("That file is not audio we can read"), with " (found: …)" when
// the refusal names something.
[[nodiscard]] std::string RefusalMessage(std::string_view refused, const MediaRefusal& refusal);

// A descriptor the helper may read an uploaded file from, opened read-only
// (the spool) or filled from memory; invalid when neither could be made.
[[nodiscard]] UniqueFd ReadOnlyCopy(const http::FormFile& file);

// When the command line is the helper's ("<program> __probe"), limits the
// process, takes one request from the socket on descriptor 0, answers it
// there and ends the process; otherwise returns at once.
void ServeProbeCommand(int argc, char** argv);

} // namespace handler

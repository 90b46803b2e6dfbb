/*
 * Pairs each stretch of a file sent with the connection's byte count where it began, so that
 * trimming can set it against the kernel's count of acknowledged bytes. Both counts span the whole
 * connection, so writes must be reported in order, each once.
 */
#include "http/answer.hpp"

#include <algorithm>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace http {

void SentFiles::file_wrote(std::uint64_t offset, std::uint64_t bytes) {
    if (bytes == 0) {
        return;
    }
    if (count_ > 0) {
        FileSpan& last = spans_[count_ - 1];
        // Growing a span needs both file and socket to be contiguous, since trimming works from a
        // single start.
        if (last.offset + last.length == offset &&
            socket_start_[count_ - 1] + last.length == socket_bytes_) {
            last.length += bytes;
            socket_bytes_ += bytes;
            return;
        }
    }
    if (count_ < kMaxSpans) {
        spans_[count_] = FileSpan{offset, bytes};
        socket_start_[count_] = socket_bytes_;
        ++count_;
    }
    // Counted even when no span is free, or later answers' starts would be too low.
    socket_bytes_ += bytes;
}

void SentFiles::stood_for(std::uint64_t offset, std::uint64_t length) {
    if (length > 0 && count_ < kMaxSpans) {
        spans_[count_] = FileSpan{offset, length};
        socket_start_[count_] = 0;
        ++count_;
    }
}

void SentFiles::trim_to_acknowledged(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // Not TCP, or a kernel without the counter: nothing better is known.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return;
    }
    const std::uint64_t acked = info.tcpi_bytes_acked;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint64_t start = socket_start_[i];
        // With start 300, length 500 and 450 acknowledged, 150 bytes remain.
        const std::uint64_t received =
            acked > start ? std::min(acked - start, spans_[i].length) : 0;
        if (received > 0) {
            spans_[kept] = FileSpan{spans_[i].offset, received};
            socket_start_[kept] = start;
            ++kept;
        }
    }
    count_ = kept;
}

} // namespace http

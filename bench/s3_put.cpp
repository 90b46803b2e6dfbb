// Sends one file to the bucket as the media store sends an upload, and
// prints the seconds it took: bench_s3_put FILE KEY, with ECHOMILL_S3_ENDPOINT,
// ECHOMILL_S3_BUCKET, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set.
#include "handler/s3/client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_s3_put FILE KEY\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const handler::s3::Client bucket(handler::s3::Settings{
        .endpoint = env("ECHOMILL_S3_ENDPOINT"),
        .bucket = env("ECHOMILL_S3_BUCKET"),
        .access_key = env("AWS_ACCESS_KEY_ID"),
        .secret_key = env("AWS_SECRET_ACCESS_KEY"),
    });
    const auto start = std::chrono::steady_clock::now();
    auto put = bucket.PutFile(argv[2], fd, static_cast<std::uint64_t>(st.st_size), "audio/mpeg");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    if (!put) {
        std::fprintf(stderr, "%s\n", put.error().message.c_str());
        return 1;
    }
    std::printf("%.2f\n", took.count());
    return 0;
}

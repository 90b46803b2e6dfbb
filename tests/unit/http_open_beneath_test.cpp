/*
 * Checks that opening a path relative to a directory descriptor refuses symbolic links and paths
 * that leave the directory. Each test builds a fresh temporary tree, opens its root, and compares
 * the errno for a table of paths with the expected one. The same table runs once per method, so
 * both must report identical errors.
 */
#include "http/open_beneath.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class OpenBeneathTest : public testing::TestWithParam<http::BeneathMethod> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "echomill-beneath-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so the path is only usable after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        root_ = top_ / "root";
        fs::create_directories(root_ / "audio");
        std::ofstream(root_ / "audio/a.mp3") << "audio";
        // Sits beside the root and really exists, so an escape would open it and yield 0 instead
        // of failing with ENOENT.
        std::ofstream(top_ / "secret.txt") << "secret";
        fs::create_symlink(top_ / "secret.txt", root_ / "audio/link.mp3");
        fs::create_symlink("a.mp3", root_ / "audio/inside.mp3");
        fs::create_directory_symlink(top_, root_ / "dirlink");
        dir_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0);
    }

    void TearDown() override {
        ::close(dir_);
        // remove_all deletes links without following them, so dirlink, which points back at top_,
        // causes no loop.
        std::error_code ec;
        fs::remove_all(top_, ec);
    }

    // 0 when the path opens, else the errno.
    int openError(std::string_view relative) {
        auto fd = http::OpenBeneath(dir_, relative, O_RDONLY | O_CLOEXEC, GetParam());
        return fd ? 0 : fd.error();
    }

    fs::path top_;
    fs::path root_;
    int dir_ = -1;
};

TEST_P(OpenBeneathTest, NeverFollowsALinkNorLeaves) {
    const std::vector<std::pair<std::string_view, int>> cases = {
        {"audio/a.mp3", 0},
        {"audio", 0},
        {"audio/", 0},
        {"audio/missing.mp3", ENOENT},
        {"audio/a.mp3/", ENOTDIR},
        // A link is refused even when it points inside the tree.
        {"audio/link.mp3", ELOOP},
        {"audio/inside.mp3", ELOOP},
        {"dirlink/secret.txt", ELOOP},
        {"dirlink", ELOOP},
        {"../secret.txt", EXDEV},
        {"audio/../../secret.txt", EXDEV},
        {"/etc/passwd", EXDEV},
    };
    for (const auto& [relative, want] : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the streamed path identifies
        // which one failed.
        EXPECT_EQ(openError(relative), want) << relative;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods,
                         OpenBeneathTest,
                         testing::Values(http::BeneathMethod::kBest,
                                         http::BeneathMethod::kComponents));

} // namespace

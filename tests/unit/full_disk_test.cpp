// A database whose disk fills up: the write fails as a full disk, and the
// answer says so (507), rather than "try again" (503), which cannot help.
#include "handler/auth.hpp"
#include "http/recorder.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const assets::Asset kPages[] = {
    {"template/signup.html", "signup page [{{Error}}]"},
};

// Puts the database on its own 512 KiB tmpfs, so the disk can be filled without touching the
// machine's. Mounting needs privileges, so the test is skipped where it is refused.
class FullDatabaseDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "echomill-fulldb-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a
        // mutable string.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k") != 0) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        }
        // Set only once the mount has succeeded, because TearDown also runs after a skip and must
        // not unmount what was never mounted.
        mounted_ = true;
        auto store = store::Store::New((dir_ / "test.db").string());
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
    }

    void TearDown() override {
        // The store goes first, so its files are closed before their file system is detached. The
        // unmount comes before remove_all, which can't delete a directory that is still a mount
        // point.
        store_.reset();
        if (mounted_) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Takes every byte left, as another program filling the disk would.
    void fill() {
        const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // A short write still returns more than 0, so the loop goes on until a write gets nothing
        // at all.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }

    fs::path dir_;
    bool mounted_ = false;
    std::unique_ptr<store::Store> store_;
};

TEST_F(FullDatabaseDisk, AWriteFailsAsAFullDiskAndSignUpAnswers507) {
    fill();
    auto created = store_->CreateUser(std::string(200, 'x') + "@example.com", std::string(60, 'h'));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().no_space()) << created.error().message;
    // A full disk satisfies both tests, so code that chooses between 507 and 503 has to ask
    // no_space first.
    EXPECT_TRUE(created.error().unavailable()) << "it is the database's state, not the request's";

    auto tpl = handler::Templates::Parse(kPages);
    ASSERT_TRUE(tpl) << tpl.error().message;
    handler::SessionStore sessions;
    // No reserve of its own: the database's own write meets the full disk.
    handler::AuthHandler auth(*store_, sessions, *tpl);
    // Builds a new request for each call. The request holds only a pointer to the body, so both
    // live here until ServeSignup returns.
    const auto signUp = [&auth] {
        http::StringBody body("email=late%40example.com&password=s3cret+pass");
        http::Request r;
        r.method = "POST";
        r.target = r.path = "/signup";
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        r.body = &body;
        http::ResponseRecorder w;
        auth.ServeSignup(w, r);
        return w;
    };
    const http::ResponseRecorder w = signUp();
    EXPECT_EQ(w.code(), 507);
    EXPECT_EQ(w.body, "signup page [Not enough disk space to save the changes.]");
    // No session may start for an account that was not saved.
    EXPECT_FALSE(w.sent_header().has("Set-Cookie"));

    // Room made again, the same sign-up goes through.
    fs::remove(dir_ / "filler");
    // The same store and handler are used again, so recovery needs no reopening.
    EXPECT_EQ(signUp().code(), 303);
}

} // namespace

/*
 * Moves media files between the upload directory and the bucket, verifying each copy by size and
 * SHA-256. Migrate collects the paths, screens them and gives each to toBucket or toDisk, which
 * compare both sides before any transfer. Those two share the digest helpers: one hashes an open
 * file, the other hashes an object while it streams in, optionally writing it to disk too.
 * Failures of single files come back as errors that Migrate counts and reports, so the run goes on
 * to the next path.
 */
#include "handler/s3/migrate.hpp"

#include "handler/files.hpp"
#include "handler/media_store.hpp"
#include "handler/s3/client.hpp"
#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler::s3 {

namespace {

namespace fs = std::filesystem;

struct Digest {
    std::uint64_t size = 0;
    std::string sha256;
};

// SHA-256 over bytes as they pass, hex at the end.
class Hasher {
public:
    Hasher() { crypto_hash_sha256_init(&state_); }

    void Add(std::string_view bytes) {
        crypto_hash_sha256_update(
            &state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        size_ += bytes.size();
    }

    // Good for one call: finalizing ends the hash state, which would need a new init before more
    // bytes. Each byte gives two lowercase digits, high half first, so 0x3f becomes "3f".
    [[nodiscard]] Digest Finish() {
        std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
        crypto_hash_sha256_final(&state_, out.data());
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char b : out) {
            text.push_back(kHex[b >> 4]);
            text.push_back(kHex[b & 0x0f]);
        }
        return Digest{.size = size_, .sha256 = std::move(text)};
    }

private:
    crypto_hash_sha256_state state_{};
    std::uint64_t size_ = 0;
};

// Reads with pread and its own offset, so the descriptor's file position stays where it was. A
// read interrupted by a signal is repeated at the same offset.
[[nodiscard]] Result<Digest> digestOfFd(int fd) {
    Hasher hasher;
    std::array<char, 1 << 16> buffer{};
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(Error{.message = "read failed", .os_error = errno});
        }
        if (n == 0) {
            return hasher.Finish();
        }
        hasher.Add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

// The object's bytes hashed as they arrive, or written to `out` as well.
[[nodiscard]] Result<Digest> digestOfObject(const Client& bucket, const std::string& key, int out) {
    Hasher hasher;
    // Get reports a transfer cut by on_body as an error like any other; this flag, tested before
    // the status, tells a full or failing disk from a gateway failure.
    bool write_failed = false;
    const Stream stream{
        .on_head = [](int, const HeaderList&) { return true; },
        .on_body =
            [&](std::string_view bytes) {
                hasher.Add(bytes);
                if (out >= 0 && !WriteAll(out, bytes)) {
                    write_failed = true;
                    return false;
                }
                return true;
            },
    };
    auto status = bucket.Get(key, {}, stream);
    if (write_failed) {
        return Fail("writing " + key + " to the disk failed");
    }
    if (!status) {
        return std::unexpected(status.error());
    }
    // on_head accepts whatever status arrives, so this test is what keeps another answer's body
    // from passing as the object's digest.
    if (*status != 200) {
        return Fail("reading " + key + ": the gateway answered " + std::to_string(*status));
    }
    return hasher.Finish();
}

// Results that are not failures; a failure travels as the error of the Result instead.
enum class Outcome { kCopied, kAlreadyThere, kMissing };

Result<Outcome> toBucket(const fs::path& root, const Client& bucket, const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component, so a link in the upload directory
    // isn't followed to its target.
    UniqueFd fd(::open((root / path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const std::string key = bucket.Key(path);
    auto there = bucket.Head(key);
    if (!there) {
        return std::unexpected(there.error());
    }
    if (!fd.valid()) {
        return *there ? Outcome::kAlreadyThere : Outcome::kMissing;
    }
    auto local = digestOfFd(fd.get());
    if (!local) {
        return Fail("reading " + path + " failed");
    }
    // An object stored without the checksum field has an empty sha256 here, which never equals 64
    // hex digits, so it is uploaded again.
    if (*there && (*there)->size == local->size && (*there)->sha256 == local->sha256) {
        return Outcome::kAlreadyThere;
    }
    const std::string type = http::TypeByExtension(path);
    // The checksum goes along as metadata so that the HEAD of a later run can recognise the file
    // without downloading it.
    if (auto put = bucket.PutFile(
            key, fd.get(), local->size, type, {{"x-amz-meta-sha256", local->sha256}});
        !put) {
        return std::unexpected(put.error());
    }
    // Reads the whole object back; -1 means hash only, write nowhere.
    auto stored = digestOfObject(bucket, key, -1);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // The bad object must go: its metadata carries the local checksum, so with an equal size the
    // next run would take it for a finished copy.
    if (stored->size != local->size || stored->sha256 != local->sha256) {
        (void)bucket.Delete(key);
        return Fail(path + ": the bucket's copy differs from the file");
    }
    return Outcome::kCopied;
}

Result<Outcome> toDisk(const fs::path& root, const Client& bucket, const std::string& path) {
    const std::string key = bucket.Key(path);
    auto there = bucket.Head(key);
    if (!there) {
        return std::unexpected(there.error());
    }
    const fs::path target = root / path;
    UniqueFd existing(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!*there) {
        return existing.valid() ? Outcome::kAlreadyThere : Outcome::kMissing;
    }
    if (existing.valid()) {
        auto local = digestOfFd(existing.get());
        // Where the object carries no checksum, equal size alone counts as the same file.
        if (local && local->size == (*there)->size &&
            ((*there)->sha256.empty() || local->sha256 == (*there)->sha256)) {
            return Outcome::kAlreadyThere;
        }
        // A different file under the name is never written over.
        return Fail(path + ": a different file is on the disk under this name");
    }
    if (auto made = MakeDirs(target.parent_path()); !made) {
        return Fail("could not make the directory of " + path);
    }
    // Written beside its name under a hidden one, named only once whole and
    // checked, so that a run cut short leaves no partial file at the name.
    const fs::path temp =
        target.parent_path() / (".echomill-tmp-migrate-" + target.filename().string());
    // O_TRUNC empties a temporary file that an interrupted run left under the same name.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!out.valid()) {
        return Fail(OsError("create", path, errno));
    }
    auto fetched = digestOfObject(bucket, key, out.get());
    const bool matches = fetched && fetched->size == (*there)->size &&
                         ((*there)->sha256.empty() || fetched->sha256 == (*there)->sha256);
    // The order matters: the bytes are checked, then flushed, and only then named.
    // RENAME_NOREPLACE makes the rename fail if a file has appeared at the target since the check
    // above.
    if (!matches || ::fsync(out.get()) != 0 ||
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        ::unlink(temp.c_str());
        return fetched ? Fail(path + ": the copy on the disk differs from the bucket's")
                       : std::unexpected(fetched.error());
    }
    return Outcome::kCopied;
}

} // namespace

Result<MigrationReport> Migrate(store::Store& store,
                                const fs::path& upload_root,
                                const Client& bucket,
                                Direction direction,
                                const std::function<void(std::string_view)>& say) {
    // A set, so a file named by several rows is handled once, in sorted order.
    std::set<std::string> paths;
    if (auto read = store.EachMediaPath([&](std::string_view path) { paths.emplace(path); });
        !read) {
        return Fail("reading the rows' files: " + read.error().message);
    }
    MigrationReport report;
    for (const std::string& path : paths) {
        // Covers are passed over before any counter, so they don't appear in the report.
        if (IsCoverPath(path)) {
            continue;
        }
        // Must come before the path is joined to the root: ".." would climb out of it, and an
        // absolute path would replace it altogether.
        if (!PlainRelativePath(path)) {
            say("skipped " + path + ": not a plain path beneath the upload root");
            ++report.failed;
            continue;
        }
        auto done = direction == Direction::kToBucket ? toBucket(upload_root, bucket, path)
                                                      : toDisk(upload_root, bucket, path);
        if (!done) {
            say("failed " + path + ": " + done.error().message);
            ++report.failed;
        } else if (*done == Outcome::kCopied) {
            say("copied " + path);
            ++report.copied;
        } else if (*done == Outcome::kAlreadyThere) {
            ++report.already_there;
        } else {
            say("missing " + path + ": neither on the disk nor in the bucket");
            ++report.missing;
        }
    }
    return report;
}

} // namespace handler::s3

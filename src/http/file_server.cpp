// Static files from the disk and from memory. Both go through one
// implementation of redirects, conditionals, ranges and listings, over a small
// node interface that each source implements.
#include "http/file_server.hpp"

#include "http/fd.hpp"
#include "http/open_beneath.hpp"
#include "http/range.hpp"
#include "http/request.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::size_t kSniffLength = 512;

struct Entry {
    std::string name;
    bool is_dir = false;
};

enum class OpenError { kNotFound, kForbidden, kOther };

// An opened file or directory. Files answer size/head/send, directories
// entries/index; the other half is never called on the wrong kind.
class Node {
public:
    virtual ~Node() = default;
    [[nodiscard]] virtual bool is_dir() const = 0;
    // Seconds since the epoch, or nullopt when the source keeps no time.
    [[nodiscard]] virtual std::optional<std::int64_t> mtime() const = 0;
    // The quoted entity tag, or "" when the source has none.
    [[nodiscard]] virtual std::string etag() const = 0;

    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Up to `n` bytes from the start, without moving anything a later send uses.
    [[nodiscard]] virtual std::string first_bytes(std::size_t n) const = 0;
    [[nodiscard]] virtual Result<void>
    send(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const = 0;

    [[nodiscard]] virtual Result<std::vector<Entry>> entries() const = 0;
    // The directory's index.html when it holds one as a regular file.
    [[nodiscard]] virtual std::unique_ptr<Node> index() const = 0;
};

using Opened = std::expected<std::unique_ptr<Node>, OpenError>;

// --- escaping ---

// A relative link to an entry; "./" keeps a name like "a:b" from reading as a scheme.
std::string entryHref(std::string_view name) {
    auto colon = name.find(':');
    bool looks_like_scheme = colon != std::string_view::npos &&
                             name.substr(0, colon).find('/') == std::string_view::npos;
    std::string href = looks_like_scheme ? "./" : "";
    href += EscapePath(name);
    return href;
}

// --- answers ---

bool isHead(const Request& r) {
    return r.method == "HEAD";
}

// An error is not the file, so it must not carry the file's validators, nor
// be kept by caches as long as the file would be.
void errorAnswer(ResponseWriter& w, std::string_view message, int status) {
    w.header().erase("Last-Modified");
    w.header().erase("ETag");
    w.header().erase("Cache-Control");
    error(w, message, status);
}

void openErrorAnswer(ResponseWriter& w, OpenError e) {
    switch (e) {
    case OpenError::kNotFound:
        errorAnswer(w, "404 page not found", 404);
        return;
    case OpenError::kForbidden:
        errorAnswer(w, "403 Forbidden", 403);
        return;
    case OpenError::kOther:
        errorAnswer(w, "500 Internal Server Error", 500);
        return;
    }
}

void redirectTo(ResponseWriter& w, const Request& r, std::string_view path) {
    std::string location = EscapePath(path);
    if (!r.raw_query.empty()) {
        location += "?" + r.raw_query;
    }
    redirect(w, r, location, 301);
}

void writeNotModified(ResponseWriter& w) {
    w.header().erase("Content-Type");
    w.header().erase("Content-Length");
    w.header().erase("Content-Encoding");
    w.write_header(304);
}

void setLastModified(ResponseWriter& w, std::optional<std::int64_t> mtime) {
    if (mtime) {
        w.header().set("Last-Modified", FormatHTTPTime(*mtime));
    }
}

// --- directory listings ---

std::string listingBody(std::vector<Entry> entries) {
    std::ranges::sort(entries, {}, &Entry::name);
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const Entry& entry : entries) {
        std::string name = entry.is_dir ? entry.name + "/" : entry.name;
        body += fmt::format("<a href=\"{}\">{}</a>\n",
                            EscapeHTML(entryHref(name), Escaping::kMarkup),
                            EscapeHTML(name, Escaping::kMarkup));
    }
    body += "</pre>\n";
    return body;
}

void serveListing(ResponseWriter& w, const Request& r, const Node& dir) {
    setLastModified(w, dir.mtime());
    if (NotModifiedSince(r.method, r.headers, dir.mtime())) {
        writeNotModified(w);
        return;
    }
    auto entries = dir.entries();
    if (!entries) {
        errorAnswer(w, "Error reading directory", 500);
        return;
    }
    std::string body = listingBody(std::move(*entries));
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.write_header(200);
    if (!isHead(r)) {
        (void)w.write(body);
    }
}

// --- content ---
//
// Once the header is out, a failed body write means the client has gone; the
// connection layer closes it and there is no one left to answer, so the
// results of the body writes below are dropped on purpose.

std::string contentType(ResponseWriter& w, std::string_view name, const Node& file) {
    if (w.header().has("Content-Type")) {
        return std::string(w.header().get("Content-Type"));
    }
    std::string type = TypeByExtension(name);
    if (type.empty()) {
        type = DetectContentType(file.first_bytes(kSniffLength));
    }
    return type;
}

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // Only uniqueness within one answer matters; the clock gives enough of it.
        auto seed = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] =
                static_cast<unsigned char>(static_cast<std::uint64_t>(seed) >> ((i % 8) * 8) ^ i);
        }
    }
    std::string out;
    for (unsigned char b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

void serveWhole(ResponseWriter& w, const Request& r, const Node& file) {
    w.header().set("Content-Length", std::to_string(file.size()));
    w.write_header(200);
    if (!isHead(r) && file.size() > 0) {
        (void)file.send(w, 0, file.size());
    }
}

void serveOneRange(ResponseWriter& w, const Request& r, const Node& file, const ByteRange& range) {
    w.header().set("Content-Range", ContentRange(range, file.size()));
    w.header().set("Content-Length", std::to_string(range.length));
    w.write_header(206);
    if (!isHead(r)) {
        (void)file.send(w, range.start, range.length);
    }
}

std::string partHead(std::string_view boundary,
                     std::string_view type,
                     const ByteRange& range,
                     std::uint64_t size,
                     bool first) {
    return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                       first ? "" : "\r\n",
                       boundary,
                       ContentRange(range, size),
                       type);
}

void serveMultipart(ResponseWriter& w,
                    const Request& r,
                    const Node& file,
                    const std::vector<ByteRange>& ranges,
                    std::string_view boundary,
                    std::string_view type) {
    std::vector<std::string> part_heads;
    std::uint64_t length = 0;
    for (const ByteRange& range : ranges) {
        part_heads.push_back(partHead(boundary, type, range, file.size(), part_heads.empty()));
        length += part_heads.back().size() + range.length;
    }
    std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
    length += closing.size();

    w.header().set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
    w.header().set("Content-Length", std::to_string(length));
    w.write_header(206);
    if (isHead(r)) {
        return;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!w.write(part_heads[i]) || !file.send(w, ranges[i].start, ranges[i].length)) {
            return;
        }
    }
    (void)w.write(closing);
}

void setValidators(ResponseWriter& w, const Node& file) {
    setLastModified(w, file.mtime());
    if (std::string etag = file.etag(); !etag.empty()) {
        w.header().set("ETag", etag);
    }
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const Node& file) {
    setValidators(w, file);
    PreconditionResult pre =
        CheckPreconditions(r.method, r.headers, file.mtime(), w.header().get("ETag"));
    if (pre.outcome == Precondition::kPreconditionFailed) {
        // Not the file: no cache should keep this answer as long as the file.
        w.header().erase("Cache-Control");
        w.write_header(412);
        return;
    }
    if (pre.outcome == Precondition::kNotModified) {
        writeNotModified(w);
        return;
    }
    std::string type = contentType(w, name, file);
    auto ranges = ParseRange(pre.range, file.size());
    if (!ranges) {
        // Some clients send a Range with every request; an empty file is simply sent whole.
        if (ranges.error() == RangeError::kNoOverlap && file.size() == 0) {
            ranges.emplace();
        } else {
            if (ranges.error() == RangeError::kNoOverlap) {
                w.header().set("Content-Range", fmt::format("bytes */{}", file.size()));
            }
            errorAnswer(w, RangeErrorText(ranges.error()), 416);
            return;
        }
    }
    std::string boundary;
    std::vector<ByteRange> selected = std::move(*ranges);
    if (selected.size() > 1) {
        boundary = randomBoundary();
        // Every part head has the same framing around its Content-Range.
        std::size_t part_overhead =
            partHead(boundary, type, {0, 1}, 1, false).size() - ContentRange({0, 1}, 1).size();
        selected = SelectRanges(std::move(selected), file.size(), part_overhead);
    }
    w.header().set("Accept-Ranges", "bytes");
    if (selected.size() > 1) {
        serveMultipart(w, r, file, selected, boundary, type);
        return;
    }
    w.header().set("Content-Type", type);
    if (selected.size() == 1) {
        serveOneRange(w, r, file, selected.front());
    } else {
        serveWhole(w, r, file);
    }
}

// --- the shared walk: redirects, index pages, listings, files ---

// `open` opens the resource; `name` names it for the type by extension.
template <class Open>
void serveResource(ResponseWriter& w, const Request& r, std::string_view name, Open open) {
    const std::string& path = r.path;
    if (path.ends_with(kIndexSuffix)) {
        redirectTo(w, r, std::string_view(path).substr(0, path.size() - kIndexPage.size()));
        return;
    }
    Opened node = open();
    if (!node) {
        openErrorAnswer(w, node.error());
        return;
    }
    if ((*node)->is_dir()) {
        if (!path.ends_with('/')) {
            redirectTo(w, r, path + "/");
            return;
        }
        if (auto index = (*node)->index()) {
            serveContent(w, r, kIndexPage, *index);
            return;
        }
        serveListing(w, r, **node);
        return;
    }
    std::string_view trimmed = path;
    while (trimmed.ends_with('/')) {
        trimmed.remove_suffix(1);
    }
    if (trimmed.size() != path.size() && !trimmed.empty()) {
        redirectTo(w, r, trimmed);
        return;
    }
    serveContent(w, r, name, **node);
}

// --- the disk ---

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

using DirHandle = std::unique_ptr<DIR, DirCloser>;

OpenError openErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return OpenError::kNotFound;
    case EACCES:
    case EPERM:
        return OpenError::kForbidden;
    default:
        return OpenError::kOther;
    }
}

Opened openAt(int dir_fd, const char* path);

class DiskNode : public Node {
public:
    DiskNode(Fd fd, const struct stat& st)
        : fd_(std::move(fd))
        , st_(st) {}

    bool is_dir() const override { return S_ISDIR(st_.st_mode); }

    // The epoch itself means "never set"; times outside years 1 to 9999 have
    // no HTTP date form. Either way the file is served without a time.
    std::optional<std::int64_t> mtime() const override {
        constexpr std::int64_t kFirst = -62135596800; // 0001-01-01T00:00:00Z
        constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
        auto seconds = static_cast<std::int64_t>(st_.st_mtim.tv_sec);
        if (seconds == 0 || seconds < kFirst || seconds > kLast) {
            return std::nullopt;
        }
        return seconds;
    }

    std::string etag() const override {
        if (is_dir()) {
            return {};
        }
        std::int64_t ns = static_cast<std::int64_t>(st_.st_mtim.tv_sec) * 1'000'000'000 +
                          static_cast<std::int64_t>(st_.st_mtim.tv_nsec);
        return FileETag(size(), ns);
    }

    std::uint64_t size() const override { return static_cast<std::uint64_t>(st_.st_size); }

    std::string first_bytes(std::size_t n) const override {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t k = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(got));
            if (k < 0 && errno == EINTR) {
                continue;
            }
            if (k <= 0) {
                break;
            }
            got += static_cast<std::size_t>(k);
        }
        out.resize(got);
        return out;
    }

    Result<void>
    send(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override {
        return w.send_file(fd_.get(), offset, length);
    }

    Result<std::vector<Entry>> entries() const override {
        int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return Fail("dup directory");
        }
        DirHandle dir(::fdopendir(copy));
        if (!dir) {
            ::close(copy);
            return Fail("open directory");
        }
        std::vector<Entry> out;
        errno = 0;
        while (const dirent* d = ::readdir(dir.get())) {
            std::string_view name = d->d_name;
            if (name != "." && name != "..") {
                out.push_back({std::string(name), entryIsDir(*d)});
            }
            errno = 0;
        }
        if (errno != 0) {
            return Fail("read directory");
        }
        return out;
    }

    std::unique_ptr<Node> index() const override {
        Opened page = openAt(fd_.get(), kIndexPage.data());
        if (!page || (*page)->is_dir()) {
            return nullptr;
        }
        return std::move(*page);
    }

private:
    // A link is listed as what it is, not what it points to.
    bool entryIsDir(const dirent& d) const {
        if (d.d_type != DT_UNKNOWN) {
            return d.d_type == DT_DIR;
        }
        struct stat st{};
        return ::fstatat(fd_.get(), d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

    Fd fd_;
    struct stat st_;
};

// Opened without blocking so a FIFO can't hang the request; anything but a
// regular file or a directory (FIFOs, devices, sockets) is refused.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Anything but a regular file or a directory (FIFOs, devices, sockets) is
// refused. The flag that kept a FIFO from hanging the open stays: reads of
// regular files and directories ignore it.
Opened nodeFromFd(Fd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(openErrorFromErrno(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(OpenError::kForbidden);
    }
    return std::make_unique<DiskNode>(std::move(fd), st);
}

Opened openAt(int dir_fd, const char* path) {
    Fd fd(::openat(dir_fd, path, kOpenFlags));
    if (!fd.valid()) {
        return std::unexpected(openErrorFromErrno(errno));
    }
    return nodeFromFd(std::move(fd));
}

// How long a worker keeps the root of a served tree open before it looks
// the path up again, so a directory moved into the root's place is served
// from within this long.
constexpr std::chrono::seconds kRootKept{1};

// The root of a served tree, open on this thread: walking its path for
// every request cost as much as opening the file itself. -1 with errno set
// when it can't be opened.
int rootDirectory(const std::filesystem::path& root) {
    struct Held {
        std::filesystem::path path;
        Fd fd;
        std::chrono::steady_clock::time_point opened;
    };

    thread_local Held held;
    const auto now = std::chrono::steady_clock::now();
    if (held.fd.valid() && held.path.native() == root.native() && now - held.opened < kRootKept) {
        return held.fd.get();
    }
    held.fd.reset();
    Fd fresh(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fresh.valid()) {
        return -1;
    }
    held = Held{root, std::move(fresh), now};
    return held.fd.get();
}

// A link or a way out of the root is answered as if nothing were there: the
// tree's owner did not publish it.
Opened openBeneath(const std::filesystem::path& root, std::string_view relative) {
    const int dir = rootDirectory(root);
    if (dir < 0) {
        return std::unexpected(openErrorFromErrno(errno));
    }
    auto fd = OpenBeneath(dir, relative, kOpenFlags);
    if (!fd) {
        int err = fd.error();
        return std::unexpected(err == ELOOP || err == EXDEV ? OpenError::kNotFound
                                                            : openErrorFromErrno(err));
    }
    return nodeFromFd(std::move(*fd));
}

// --- memory ---

class MemoryTree;

class MemoryFileNode : public Node {
public:
    MemoryFileNode(std::string_view data,
                   std::string_view etag,
                   std::optional<std::int64_t> mtime = std::nullopt)
        : data_(data)
        , etag_(etag)
        , mtime_(mtime) {}

    bool is_dir() const override { return false; }

    std::optional<std::int64_t> mtime() const override { return mtime_; }

    std::string etag() const override { return std::string(etag_); }

    std::uint64_t size() const override { return data_.size(); }

    std::string first_bytes(std::size_t n) const override {
        return std::string(data_.substr(0, n));
    }

    Result<void>
    send(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override {
        return w.write(data_.substr(offset, length));
    }

    Result<std::vector<Entry>> entries() const override { return Fail("not a directory"); }

    std::unique_ptr<Node> index() const override { return nullptr; }

private:
    std::string_view data_;
    std::string_view etag_;
    std::optional<std::int64_t> mtime_;
};

// Files by name, with the directories their names imply ("" is the root).
class MemoryTree {
public:
    explicit MemoryTree(const std::vector<MemoryFile>& files) {
        dirs_[""];
        for (const MemoryFile& file : files) {
            std::string_view name = file.path;
            while (name.starts_with('/')) {
                name.remove_prefix(1);
            }
            if (!name.empty() && !name.ends_with('/')) {
                addFile(std::string(name), file.data);
            }
        }
    }

    Opened open(std::string_view name) const;

private:
    void addFile(std::string name, std::string_view data) {
        std::size_t start = 0;
        std::string parent;
        for (auto slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', start)) {
            dirs_[parent].insert({name.substr(start, slash - start), true});
            parent = name.substr(0, slash);
            dirs_[parent];
            start = slash + 1;
        }
        dirs_[parent].insert({name.substr(start), false});
        files_.insert_or_assign(std::move(name), StoredFile{data, ContentETag(data)});
    }

    struct StoredFile {
        std::string_view data;
        std::string etag;
    };

    std::map<std::string, StoredFile, std::less<>> files_;
    std::map<std::string, std::set<std::pair<std::string, bool>>, std::less<>> dirs_;

    friend class MemoryDirNode;
};

class MemoryDirNode : public Node {
public:
    MemoryDirNode(const MemoryTree& tree, std::string name)
        : tree_(tree)
        , name_(std::move(name)) {}

    bool is_dir() const override { return true; }

    std::optional<std::int64_t> mtime() const override { return std::nullopt; }

    std::string etag() const override { return {}; }

    std::uint64_t size() const override { return 0; }

    std::string first_bytes(std::size_t) const override { return {}; }

    Result<void> send(ResponseWriter&, std::uint64_t, std::uint64_t) const override {
        return Fail("not a file");
    }

    Result<std::vector<Entry>> entries() const override {
        std::vector<Entry> out;
        auto it = tree_.dirs_.find(name_);
        if (it != tree_.dirs_.end()) {
            for (const auto& [entry_name, is_dir] : it->second) {
                out.push_back({entry_name, is_dir});
            }
        }
        return out;
    }

    std::unique_ptr<Node> index() const override {
        std::string page =
            name_.empty() ? std::string(kIndexPage) : name_ + std::string(kIndexSuffix);
        Opened node = tree_.open(page);
        if (!node || (*node)->is_dir()) {
            return nullptr;
        }
        return std::move(*node);
    }

private:
    const MemoryTree& tree_;
    std::string name_;
};

Opened MemoryTree::open(std::string_view name) const {
    if (auto file = files_.find(name); file != files_.end()) {
        return std::make_unique<MemoryFileNode>(file->second.data, file->second.etag);
    }
    if (dirs_.contains(name)) {
        return std::make_unique<MemoryDirNode>(*this, std::string(name));
    }
    return std::unexpected(OpenError::kNotFound);
}

// "/static/auth.css" names "static/auth.css"; "/static/" and "/" name directories.
std::string_view memoryName(std::string_view path) {
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path;
}

std::string_view baseName(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& file) {
    std::string name = file.filename().string();
    serveResource(w, r, name, [&]() -> Opened {
        // A decoded "%00" would cut the name short at the system call and open
        // some other file; no file has such a name.
        if (file.native().find('\0') != std::string::npos) {
            return std::unexpected(OpenError::kNotFound);
        }
        return openAt(AT_FDCWD, file.c_str());
    });
}

void ServeFileBeneath(ResponseWriter& w,
                      const Request& r,
                      const std::filesystem::path& root,
                      std::string_view relative) {
    Opened node = openBeneath(root, relative);
    if (!node || (*node)->is_dir()) {
        openErrorAnswer(w, node ? OpenError::kNotFound : node.error());
        return;
    }
    auto slash = relative.rfind('/');
    serveContent(w, r, relative.substr(slash == std::string_view::npos ? 0 : slash + 1), **node);
}

void ServeRepresentation(ResponseWriter& w, const Request& r, const Representation& rep) {
    MemoryFileNode node(rep.body, rep.etag, rep.mtime);
    serveContent(w, r, {}, node);
}

Handler MemoryFileServer(const std::vector<MemoryFile>& files) {
    auto tree = std::make_shared<const MemoryTree>(files);
    return [tree](ResponseWriter& w, Request& r) {
        std::string_view name = memoryName(r.path);
        serveResource(w, r, baseName(name), [&] { return tree->open(name); });
    };
}

} // namespace http

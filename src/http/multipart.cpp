#include "http/multipart.hpp"

#include "http/fd.hpp"
#include "http/media_type.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace http {

namespace {

// RFC 2046 caps a boundary at 70 characters.
constexpr std::size_t kMaxBoundary = 70;
// Whitespace a sender may put between a delimiter and its line break.
constexpr std::size_t kMaxDelimiterPadding = 256;
// What part headers and boundaries may add to a form's files and text.
constexpr std::uint64_t kMultipartFramingAllowance = 1024 * 1024;
// Bytes read from the body at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Past this many '\r' that start no delimiter, closer together than the
// spacing, the delimiter search changes method.
constexpr std::size_t kMaxFalseStarts = 16;
constexpr std::size_t kFalseStartSpacing = 128;
// Spool writes are gathered to at least this size and end on page boundaries.
constexpr std::size_t kMinWrite = 48 * 1024;
constexpr std::size_t kPage = 4096;
// Spools linked into the upload tree keep their mode; the umask applies.
constexpr mode_t kSpoolMode = 0666;

[[nodiscard]] bool noRoom(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// A full disk is the operator's problem to fix, not the request's: it gets its own kind.
[[nodiscard]] std::unexpected<Error> spoolFailure(std::string_view what, int err) {
    return Fail(noRoom(err) ? ErrorKind::NoSpace : ErrorKind::Other,
                std::string(what) + ErrnoText(err));
}

// An extended value (charset'language'percent-encoded) as used by filename*;
// only UTF-8 and ASCII are understood, anything else is ignored.
std::optional<std::string> decodeExtValue(std::string_view v) {
    std::size_t q1 = v.find('\'');
    std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view charset = v.substr(0, q1);
    if (!EqualsIgnoreCase(charset, "utf-8") && !EqualsIgnoreCase(charset, "us-ascii")) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out.push_back(v[i]);
            continue;
        }
        if (i + 2 >= v.size()) {
            return std::nullopt;
        }
        int hi = HexValue(v[i + 1]);
        int lo = HexValue(v[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// bchars of RFC 2046; a boundary must not end in a space.
bool validBoundary(std::string_view b) {
    if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') {
        return false;
    }
    return std::all_of(b.begin(), b.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    });
}

// Writes the pieces completely, resuming after short writes and signals.
int writeAll(int fd, std::span<const std::string_view> pieces) {
    std::array<iovec, 3> iov{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
        if (!piece.empty() && count < iov.size()) {
            iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
        }
    }
    std::size_t first = 0;
    while (first < count) {
        ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(count - first));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

// The temporary file of the file part being read. Content is written straight
// from the parser's input; each write is cut at a page boundary of the file and
// only the few bytes beyond it are carried to the next write, so the kernel
// never has to merge partial pages and almost nothing is copied twice.
class SpoolWriter {
public:
    explicit SpoolWriter(int fd)
        : fd_(fd) {}

    [[nodiscard]] Result<void> write(std::string_view a, std::string_view b = {}) {
        std::size_t total = carry_.size() + a.size() + b.size();
        if (total < kMinWrite) {
            if (carry_.capacity() < kMinWrite) {
                carry_.reserve(kMinWrite);
            }
            carry_.append(a);
            carry_.append(b);
            return {};
        }
        std::size_t now = total - static_cast<std::size_t>((written_ + total) % kPage);
        std::array<std::string_view, 3> pieces{std::string_view(carry_), a, b};
        std::array<std::string_view, 3> head{};
        std::array<std::string_view, 3> rest{};
        std::size_t budget = now;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::size_t take = std::min(budget, pieces[i].size());
            head[i] = pieces[i].substr(0, take);
            rest[i] = pieces[i].substr(take);
            budget -= take;
        }
        if (auto r = writeOut(head); !r) {
            return r;
        }
        written_ += now;
        // The carried bytes lie at the end of the input, so at most the end of
        // the old carry survives; move it to the front before appending.
        carry_.erase(0, head[0].size());
        carry_.append(rest[1]);
        carry_.append(rest[2]);
        return {};
    }

    // Writes what is still carried. The file stays open: the form owns it, and
    // a delayed write error shows up where it is made durable.
    [[nodiscard]] Result<void> flush() {
        std::array<std::string_view, 1> last{std::string_view(carry_)};
        if (auto r = writeOut(last); !r) {
            return r;
        }
        carry_.clear();
        return {};
    }

private:
    [[nodiscard]] Result<void> writeOut(std::span<const std::string_view> pieces) {
        if (int err = writeAll(fd_, pieces); err != 0) {
            return spoolFailure("multipart: writing temporary file: ", err);
        }
        return {};
    }

    int fd_; // owned by the FormFile
    std::string carry_;
    std::uint64_t written_ = 0;
};

std::filesystem::path spoolDirectory(const MultipartLimits& limits) {
    if (!limits.spool_dir.empty()) {
        return limits.spool_dir;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    return (tmpdir != nullptr && *tmpdir != '\0') ? std::filesystem::path(tmpdir)
                                                  : std::filesystem::path("/tmp");
}

} // namespace

// FormFile

FormFile::FormFile(FormFile&& other) noexcept
    : filename(std::move(other.filename))
    , content_type(std::move(other.content_type))
    , memory_(std::move(other.memory_))
    , spool_fd_(std::exchange(other.spool_fd_, -1))
    , linkable_(other.linkable_)
    , size_(other.size_) {}

FormFile& FormFile::operator=(FormFile&& other) noexcept {
    if (this != &other) {
        closeSpool();
        filename = std::move(other.filename);
        content_type = std::move(other.content_type);
        memory_ = std::move(other.memory_);
        spool_fd_ = std::exchange(other.spool_fd_, -1);
        linkable_ = other.linkable_;
        size_ = other.size_;
    }
    return *this;
}

FormFile::~FormFile() {
    closeSpool();
}

void FormFile::append_memory(std::string_view bytes) {
    memory_.append(bytes);
    size_ += bytes.size();
}

void FormFile::set_spool(int fd, std::uint64_t size, bool linkable) {
    closeSpool();
    memory_.clear();
    memory_.shrink_to_fit();
    spool_fd_ = fd;
    linkable_ = linkable;
    size_ = size;
}

// The spool has no name, so closing it is all it takes to give its space back.
void FormFile::closeSpool() noexcept {
    if (spool_fd_ >= 0) {
        ::close(spool_fd_);
        spool_fd_ = -1;
    }
}

// SpoolBudget

namespace {

// Checking the file system's free space costs a system call: spools grow by
// reservations of this size.
constexpr std::uint64_t kReserveStep = 1024 * 1024;

[[nodiscard]] std::unexpected<Error> noSpace(std::string message) {
    return Fail(ErrorKind::NoSpace, std::move(message));
}

} // namespace

std::uint64_t RoomToKeep(std::uint64_t file_system_bytes) {
    constexpr std::uint64_t kMostKept = 256ULL * 1024 * 1024;
    return std::min(kMostKept, file_system_bytes / 20);
}

namespace {

[[nodiscard]] std::uint64_t roomAboveKept(const struct statvfs& vfs) {
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    const std::uint64_t keep = RoomToKeep(static_cast<std::uint64_t>(vfs.f_blocks) * unit);
    return free_bytes > keep ? free_bytes - keep : 0;
}

} // namespace

std::optional<std::uint64_t> RoomAboveKept(int fd) {
    struct statvfs vfs{};
    if (::fstatvfs(fd, &vfs) != 0) {
        return std::nullopt;
    }
    return roomAboveKept(vfs);
}

Result<void> EnsureRoom(int fd, std::uint64_t bytes) {
    struct statvfs vfs{};
    if (::fstatvfs(fd, &vfs) != 0) {
        return Fail("checking free space: " + ErrnoText(errno));
    }
    if (roomAboveKept(vfs) < bytes) {
        return noSpace("no space left on the file system");
    }
    return {};
}

std::optional<std::uint64_t> SpoolRoom(const MultipartLimits& limits) {
    struct statvfs vfs{};
    if (::statvfs(spoolDirectory(limits).c_str(), &vfs) != 0) {
        return std::nullopt;
    }
    return roomAboveKept(vfs);
}

SpoolBudget::SpoolBudget(std::uint64_t max_total)
    : max_total_(max_total) {}

SpoolBudget& SpoolBudget::Process() {
    static SpoolBudget budget(kDefaultMaxTotal);
    return budget;
}

std::uint64_t SpoolBudget::owner_share(std::uint64_t room) const {
    if (max_total_ != kDefaultMaxTotal) {
        return max_total_ / 4;
    }
    // Without a cap of its own the budget is what the disk could take now;
    // a room that can't be told leaves the disk's own check to decide.
    const std::uint64_t held = used_.load();
    return room > kDefaultMaxTotal - held ? kDefaultMaxTotal / 4 : (held + room) / 4;
}

bool SpoolBudget::takeShare(std::uint64_t owner,
                            std::uint64_t bytes,
                            std::uint64_t share,
                            std::uint64_t holder) {
    if (owner == kNoOwner) {
        return true;
    }
    const std::lock_guard lock(owners_mutex_);
    Holding& held = owners_[owner];
    if (held.unbounded_holder == 0) {
        held.unbounded_holder = holder;
    }
    if (holder != 0 && held.unbounded_holder == holder) {
        held.bytes += bytes;
        return true;
    }
    if (bytes > share || held.bytes > share - bytes) {
        if (held.bytes == 0) {
            owners_.erase(owner);
        }
        return false;
    }
    held.bytes += bytes;
    return true;
}

Result<void>
SpoolBudget::reserve(int fd, std::uint64_t bytes, std::uint64_t owner, std::uint64_t holder) {
    const std::uint64_t share = owner == kNoOwner || max_total_ != kDefaultMaxTotal
                                    ? max_total_ / 4
                                    : owner_share(RoomAboveKept(fd).value_or(kDefaultMaxTotal));
    if (!takeShare(owner, bytes, share, holder)) {
        return noSpace("this account's share of the temporary space for uploads is in use");
    }
    std::uint64_t used = used_.load();
    do {
        if (bytes > max_total_ || used > max_total_ - bytes) {
            giveShare(owner, bytes, 0);
            return noSpace("the server's temporary space for uploads is in use");
        }
    } while (!used_.compare_exchange_weak(used, used + bytes));
    if (auto room = EnsureRoom(fd, bytes); !room) {
        release(bytes, owner, 0);
        return room;
    }
    return {};
}

void SpoolBudget::release(std::uint64_t bytes, std::uint64_t owner, std::uint64_t holder) noexcept {
    used_.fetch_sub(bytes);
    giveShare(owner, bytes, holder);
}

void SpoolBudget::giveShare(std::uint64_t owner,
                            std::uint64_t bytes,
                            std::uint64_t holder) noexcept {
    if (owner == kNoOwner) {
        return;
    }
    const std::lock_guard lock(owners_mutex_);
    if (auto held = owners_.find(owner); held != owners_.end()) {
        held->second.bytes -= std::min(held->second.bytes, bytes);
        // A form gives back all it holds at once: the next to grow is unbounded.
        if (holder != 0 && held->second.unbounded_holder == holder) {
            held->second.unbounded_holder = 0;
        }
        if (held->second.bytes == 0) {
            owners_.erase(held);
        }
    }
}

std::uint64_t SpoolBudget::used_by(std::uint64_t owner) const {
    const std::lock_guard lock(owners_mutex_);
    auto held = owners_.find(owner);
    return held == owners_.end() ? 0 : held->second.bytes;
}

SpoolLease::SpoolLease(SpoolLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr))
    , bytes_(std::exchange(other.bytes_, 0))
    , owner_(std::exchange(other.owner_, SpoolBudget::kNoOwner))
    , holder_(std::exchange(other.holder_, 0)) {}

SpoolLease& SpoolLease::operator=(SpoolLease&& other) noexcept {
    if (this != &other) {
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        owner_ = std::exchange(other.owner_, SpoolBudget::kNoOwner);
        holder_ = std::exchange(other.holder_, 0);
    }
    return *this;
}

SpoolLease::~SpoolLease() {
    giveBack();
}

Result<void>
SpoolLease::cover(SpoolBudget* budget, int fd, std::uint64_t total, std::uint64_t owner) {
    if (budget == nullptr || total <= bytes_) {
        return {};
    }
    if (budget_ != nullptr && (budget_ != budget || owner_ != owner)) {
        return Fail("multipart: one form spooled under two budgets");
    }
    const std::uint64_t more = ((total - bytes_ + kReserveStep - 1) / kReserveStep) * kReserveStep;
    if (holder_ == 0) {
        static std::atomic<std::uint64_t> next_holder{1};
        holder_ = next_holder.fetch_add(1);
    }
    if (auto reserved = budget->reserve(fd, more, owner, holder_); !reserved) {
        return reserved;
    }
    budget_ = budget;
    owner_ = owner;
    bytes_ += more;
    return {};
}

void SpoolLease::giveBack() noexcept {
    if (budget_ != nullptr && bytes_ != 0) {
        budget_->release(bytes_, owner_, holder_);
    }
    budget_ = nullptr;
    bytes_ = 0;
    owner_ = SpoolBudget::kNoOwner;
    holder_ = 0;
}

// MultipartForm

const std::string* MultipartForm::value(std::string_view name) const {
    for (const auto& [key, text] : values) {
        if (key == name) {
            return &text;
        }
    }
    return nullptr;
}

FormFile* MultipartForm::file(std::string_view name) {
    for (auto& [key, file] : files) {
        if (key == name && !file.filename.empty()) {
            return &file;
        }
    }
    return nullptr;
}

std::uint64_t MultipartFilesAtLeast(std::uint64_t body_bytes, const MultipartLimits& limits) {
    const std::uint64_t other = limits.max_text_bytes + kMultipartFramingAllowance;
    return body_bytes > other ? body_bytes - other : 0;
}

// MultipartBoundary

Result<std::string> MultipartBoundary(std::string_view content_type) {
    auto media = ParseMediaType(content_type);
    if (!media || media->type != "multipart/form-data") {
        return Fail(ErrorKind::Malformed, "request Content-Type isn't multipart/form-data");
    }
    const std::string* boundary = media->parameter("boundary");
    if (boundary == nullptr || !validBoundary(*boundary)) {
        return Fail(ErrorKind::Malformed, "no multipart boundary param in Content-Type");
    }
    return *boundary;
}

// MultipartParser

struct MultipartParser::State {
    enum class Phase { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed, Finished };
    enum class LineState { Start, Dash, Padding, Cr };

    State(const std::string& boundary, std::size_t budget, MultipartLimits lim)
        : delimiter("\r\n--" + boundary)
        , memory_budget(budget)
        , limits(std::move(lim))
        // The first delimiter may open the body without a line break before it.
        , tail("\r\n") {}

    // "\r\n--boundary": every delimiter is this, with the body's first one
    // preceded by an imagined line break.
    const std::string delimiter;
    const std::size_t memory_budget;
    const MultipartLimits limits;

    Phase phase = Phase::Preamble;
    std::optional<Error> error;
    MultipartForm form;

    // Bytes at the end of the last slice that may begin a delimiter; always a
    // proper prefix of it.
    std::string tail;

    LineState line_state = LineState::Start;
    std::size_t padding = 0;

    std::size_t parts = 0;
    std::size_t header_bytes = 0;
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;

    bool part_is_file = false;
    std::size_t text_bytes = 0;
    std::size_t memory_used = 0;
    std::uint64_t file_bytes = 0; // every file part's content so far
    std::uint64_t spooled = 0;    // the part of it written to spools
    std::uint64_t granted = 0;    // what the file allowance granted so far
    std::uint64_t body_bytes = 0; // everything fed
    std::optional<SpoolWriter> spool;

    Result<void> feed(std::string_view in);
    Result<MultipartForm> finish();
    Error fail(Error e);

    Result<void> scanBody(std::string_view& in);
    Result<void> scanDelimiterLine(std::string_view& in);
    Result<void> scanHeaders(std::string_view& in);
    Result<void> content(std::string_view bytes);
    Result<void> fileContent(std::string_view bytes);
    Result<void> spill(FormFile& file, std::string_view bytes);
    Result<FormFile::Spool> createSpool() const;
    Result<void> delimiterFound();
    Result<void> startPart();
    Result<void> headerLine(std::string_view text);
    Result<void> endOfHeaders();
    std::size_t findDelimiter(std::string_view in) const;
    std::size_t tailStart(std::string_view in) const;
};

Error MultipartParser::State::fail(Error e) {
    // Dropping the form unlinks every spooled file; the open one is closed.
    spool.reset();
    form = MultipartForm{};
    tail.clear();
    line.clear();
    headers.clear();
    phase = Phase::Failed;
    error = e;
    return e;
}

Result<void> MultipartParser::State::feed(std::string_view in) {
    if (phase != Phase::Failed && in.size() > limits.max_body_bytes - body_bytes) {
        return std::unexpected(
            fail(Error{"multipart: body larger than the form accepts", ErrorKind::TooLarge}));
    }
    body_bytes += in.size();
    while (!in.empty()) {
        Result<void> r;
        switch (phase) {
        case Phase::Preamble:
        case Phase::Body:
            r = scanBody(in);
            break;
        case Phase::AfterDelimiter:
            r = scanDelimiterLine(in);
            break;
        case Phase::Headers:
            r = scanHeaders(in);
            break;
        case Phase::Epilogue:
            return {};
        case Phase::Failed:
            return std::unexpected(*error);
        case Phase::Finished:
            return std::unexpected(
                fail(Error{"multipart: body fed after finish", ErrorKind::Malformed}));
        }
        if (!r) {
            return std::unexpected(fail(std::move(r.error())));
        }
    }
    return {};
}

Result<MultipartForm> MultipartParser::State::finish() {
    if (phase == Phase::Failed) {
        return std::unexpected(*error);
    }
    if (phase != Phase::Epilogue) {
        return std::unexpected(fail(
            Error{"multipart: the body ends before its closing delimiter", ErrorKind::Malformed}));
    }
    phase = Phase::Finished;
    return std::move(form);
}

// memchr runs at vector speed and a '\r' is rare in most content; the last
// byte of the delimiter rules out nearly every false start before a compare.
// Content dense with '\r' would make that slow, so once false starts are
// frequent the rest of the slice goes to memmem, which stays linear.
std::size_t MultipartParser::State::findDelimiter(std::string_view in) const {
    const std::size_t n = delimiter.size();
    if (in.size() < n) {
        return std::string_view::npos;
    }
    const char* begin = in.data();
    const char* end = begin + in.size();
    const char* last_start = end - n;
    const char last = delimiter.back();
    std::size_t false_starts = 0;
    for (const char* p = begin; p <= last_start; ++p) {
        if (false_starts > kMaxFalseStarts &&
            false_starts * kFalseStartSpacing > static_cast<std::size_t>(p - begin)) {
            const void* found = ::memmem(p, static_cast<std::size_t>(end - p), delimiter.data(), n);
            return found == nullptr
                       ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(found) - begin);
        }
        p = static_cast<const char*>(
            std::memchr(p, '\r', static_cast<std::size_t>(last_start - p) + 1));
        if (p == nullptr) {
            return std::string_view::npos;
        }
        if (p[n - 1] == last && std::memcmp(p, delimiter.data(), n - 1) == 0) {
            return static_cast<std::size_t>(p - begin);
        }
        ++false_starts;
    }
    return std::string_view::npos;
}

// The start of the longest end piece of `in` that could begin a delimiter.
std::size_t MultipartParser::State::tailStart(std::string_view in) const {
    std::size_t from = in.size() >= delimiter.size() ? in.size() - delimiter.size() + 1 : 0;
    while (from < in.size()) {
        const void* cr = std::memchr(in.data() + from, '\r', in.size() - from);
        if (cr == nullptr) {
            return in.size();
        }
        from = static_cast<std::size_t>(static_cast<const char*>(cr) - in.data());
        std::string_view rest = in.substr(from);
        if (std::string_view(delimiter).starts_with(rest)) {
            return from;
        }
        ++from;
    }
    return in.size();
}

Result<void> MultipartParser::State::scanBody(std::string_view& in) {
    std::string_view delim(delimiter);
    if (!tail.empty()) {
        // A delimiter may have begun in the held bytes: try each start in them.
        for (std::size_t i = 0; i < tail.size(); ++i) {
            std::string_view held = std::string_view(tail).substr(i);
            if (!delim.starts_with(held)) {
                continue;
            }
            std::size_t need = delim.size() - held.size();
            std::size_t avail = std::min(need, in.size());
            if (in.substr(0, avail) != delim.substr(held.size(), avail)) {
                continue;
            }
            if (auto r = content(std::string_view(tail).substr(0, i)); !r) {
                return r;
            }
            if (avail == need) {
                in.remove_prefix(need);
                tail.clear();
                return delimiterFound();
            }
            tail.erase(0, i);
            tail.append(in);
            in = {};
            return {};
        }
        if (auto r = content(tail); !r) {
            return r;
        }
        tail.clear();
    }
    if (std::size_t at = findDelimiter(in); at != std::string_view::npos) {
        if (auto r = content(in.substr(0, at)); !r) {
            return r;
        }
        in.remove_prefix(at + delim.size());
        return delimiterFound();
    }
    std::size_t keep = tailStart(in);
    if (auto r = content(in.substr(0, keep)); !r) {
        return r;
    }
    tail.assign(in.substr(keep));
    in = {};
    return {};
}

Result<void> MultipartParser::State::content(std::string_view bytes) {
    if (phase != Phase::Body || bytes.empty()) {
        return {}; // the preamble is ignored
    }
    if (part_is_file) {
        return fileContent(bytes);
    }
    if (bytes.size() > limits.max_text_bytes - text_bytes) {
        return Fail(ErrorKind::Malformed, "multipart: message too large");
    }
    text_bytes += bytes.size();
    form.values.back().second.append(bytes);
    return {};
}

Result<void> MultipartParser::State::fileContent(std::string_view bytes) {
    if (!limits.keep_files) {
        return {}; // a form without files here: the content is read and forgotten
    }
    if (bytes.size() > limits.max_file_bytes - file_bytes) {
        return Fail(ErrorKind::TooLarge, "multipart: files larger than the form accepts");
    }
    if (limits.file_allowance != nullptr && file_bytes + bytes.size() > granted) {
        auto more = limits.file_allowance->cover(file_bytes + bytes.size());
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        granted = *more;
    }
    file_bytes += bytes.size();
    FormFile& file = form.files.back().second;
    if (spool) {
        spooled += bytes.size();
        if (auto r =
                form.lease.cover(limits.spool_budget, file.spool_fd(), spooled, limits.spool_owner);
            !r) {
            return r;
        }
        file.add_size(bytes.size());
        return spool->write(bytes);
    }
    bool part_fits = file.size() + bytes.size() <= limits.max_memory_file_part;
    bool budget_fits = memory_used + bytes.size() <= memory_budget;
    if (part_fits && budget_fits) {
        file.append_memory(bytes);
        memory_used += bytes.size();
        return {};
    }
    return spill(file, bytes);
}

// An unnamed file in the spool directory: nothing is left behind whatever
// becomes of the process, and upload storage can link it into place. Where the
// file system has no unnamed files, a named one is unlinked at once; the
// start-up sweep removes one a crash caught in between.
Result<FormFile::Spool> MultipartParser::State::createSpool() const {
    const std::filesystem::path dir = spoolDirectory(limits);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kSpoolMode);
    if (fd >= 0) {
        return FormFile::Spool{fd, true};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return spoolFailure("multipart: creating temporary file: ", errno);
    }
    std::string pattern = (dir / (std::string(kSpoolPrefix) + "XXXXXX")).string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return spoolFailure("multipart: creating temporary file: ", errno);
    }
    ::unlink(pattern.c_str());
    return FormFile::Spool{fd, false};
}

// Moves a file part that outgrew memory into a temporary file, with `bytes`.
Result<void> MultipartParser::State::spill(FormFile& file, std::string_view bytes) {
    auto created = createSpool();
    if (!created) {
        return std::unexpected(std::move(created.error()));
    }
    std::string held = file.take_memory();
    memory_used -= held.size();
    const std::uint64_t size = held.size() + bytes.size();
    // From here the form owns the file and closes it on every path.
    file.set_spool(created->fd, size, created->linkable);
    spooled += size;
    if (auto r =
            form.lease.cover(limits.spool_budget, file.spool_fd(), spooled, limits.spool_owner);
        !r) {
        return r;
    }
    return spool.emplace(file.spool_fd()).write(held, bytes);
}

Result<void> MultipartParser::State::delimiterFound() {
    if (phase == Phase::Body && spool) {
        auto r = spool->flush();
        spool.reset();
        if (!r) {
            return r;
        }
    }
    phase = Phase::AfterDelimiter;
    line_state = LineState::Start;
    padding = 0;
    return {};
}

// After "--boundary": "--" closes the body; otherwise optional whitespace and
// a line break open the next part.
Result<void> MultipartParser::State::scanDelimiterLine(std::string_view& in) {
    while (!in.empty() && phase == Phase::AfterDelimiter) {
        char c = in.front();
        in.remove_prefix(1);
        switch (line_state) {
        case LineState::Start:
            if (c == '-') {
                line_state = LineState::Dash;
                continue;
            }
            [[fallthrough]];
        case LineState::Padding:
            if (c == ' ' || c == '\t') {
                line_state = LineState::Padding;
                if (++padding > kMaxDelimiterPadding) {
                    return Fail(ErrorKind::Malformed, "multipart: expected CRLF after boundary");
                }
            } else if (c == '\r') {
                line_state = LineState::Cr;
            } else if (c == '\n') {
                return startPart();
            } else {
                return Fail(ErrorKind::Malformed, "multipart: expected CRLF after boundary");
            }
            break;
        case LineState::Dash:
            if (c != '-') {
                return Fail(ErrorKind::Malformed, "multipart: expected CRLF after boundary");
            }
            phase = Phase::Epilogue;
            in = {};
            return {};
        case LineState::Cr:
            if (c != '\n') {
                return Fail(ErrorKind::Malformed, "multipart: expected CRLF after boundary");
            }
            return startPart();
        }
    }
    return {};
}

Result<void> MultipartParser::State::startPart() {
    if (++parts > limits.max_parts) {
        return Fail(ErrorKind::Malformed, "multipart: too many parts");
    }
    phase = Phase::Headers;
    header_bytes = 0;
    line.clear();
    headers.clear();
    return {};
}

Result<void> MultipartParser::State::scanHeaders(std::string_view& in) {
    while (!in.empty() && phase == Phase::Headers) {
        const void* nl = std::memchr(in.data(), '\n', in.size());
        std::size_t take =
            nl == nullptr ? in.size()
                          : static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
        if (take > limits.max_part_header_bytes - header_bytes) {
            return Fail(ErrorKind::Malformed, "multipart: part header too large");
        }
        header_bytes += take;
        line.append(in.substr(0, take));
        in.remove_prefix(take);
        if (nl == nullptr) {
            return {};
        }
        std::string_view text(line);
        text.remove_suffix(1);
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        auto r = text.empty() ? endOfHeaders() : headerLine(text);
        line.clear();
        if (!r) {
            return r;
        }
    }
    return {};
}

Result<void> MultipartParser::State::headerLine(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            return Fail(ErrorKind::Malformed, "multipart: malformed part header");
        }
    }
    if (text.front() == ' ' || text.front() == '\t') {
        // An obsolete folded line continues the header before it.
        if (headers.empty()) {
            return Fail(ErrorKind::Malformed, "multipart: malformed part header");
        }
        headers.back().second.push_back(' ');
        headers.back().second.append(TrimSpace(text));
        return {};
    }
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (colon == std::string_view::npos || !IsToken(name)) {
        return Fail(ErrorKind::Malformed, "multipart: malformed part header");
    }
    headers.emplace_back(std::string(name), std::string(TrimSpace(text.substr(colon + 1))));
    return {};
}

Result<void> MultipartParser::State::endOfHeaders() {
    const std::string* disposition = nullptr;
    const std::string* type = nullptr;
    for (const auto& [name, value] : headers) {
        if (disposition == nullptr && EqualsIgnoreCase(name, "Content-Disposition")) {
            disposition = &value;
        } else if (type == nullptr && EqualsIgnoreCase(name, "Content-Type")) {
            type = &value;
        }
    }
    if (disposition == nullptr) {
        return Fail(ErrorKind::Malformed, "multipart: part has no Content-Disposition");
    }
    std::string_view text(*disposition);
    std::size_t semi = text.find(';');
    if (!EqualsIgnoreCase(TrimSpace(text.substr(0, semi)), "form-data")) {
        return Fail(ErrorKind::Malformed, "multipart: part is not form-data");
    }
    auto params = ParseDisposition(text);
    if (!params) {
        return Fail(ErrorKind::Malformed, "multipart: malformed Content-Disposition");
    }
    const std::string* name = params->parameter("name");
    if (name == nullptr) {
        return Fail(ErrorKind::Malformed, "multipart: part has no form-data name");
    }
    const std::string* filename = params->parameter("filename");
    std::optional<std::string> ext_filename;
    if (const std::string* ext = params->parameter("filename*"); ext != nullptr) {
        ext_filename = decodeExtValue(*ext);
    }
    part_is_file = filename != nullptr || ext_filename.has_value();
    if (part_is_file) {
        // A form that takes no files doesn't list them either.
        if (limits.keep_files) {
            FormFile file;
            if (ext_filename) {
                file.filename = std::move(*ext_filename);
            } else {
                file.filename = *filename;
            }
            file.content_type = type != nullptr ? *type : std::string();
            form.files.emplace_back(*name, std::move(file));
        }
    } else {
        form.values.emplace_back(*name, std::string());
    }
    headers.clear();
    phase = Phase::Body;
    return {};
}

MultipartParser::MultipartParser(const std::string& boundary,
                                 std::size_t memory_budget,
                                 MultipartLimits limits)
    : state_(std::make_unique<State>(boundary, memory_budget, std::move(limits))) {}

MultipartParser::~MultipartParser() = default;

// Every slice of the input is taken within its bounds, so nothing here throws
// but a failed allocation, which is the connection boundary's to answer.
Result<void> MultipartParser::feed(std::string_view bytes) {
    return state_->feed(bytes);
}

Result<MultipartForm> MultipartParser::finish() {
    return state_->finish();
}

// ParseMultipart

Result<MultipartForm> ParseMultipart(BodySource& body,
                                     std::string_view content_type,
                                     std::size_t memory_budget,
                                     const MultipartLimits& limits) {
    auto boundary = MultipartBoundary(content_type);
    if (!boundary) {
        return std::unexpected(std::move(boundary.error()));
    }
    MultipartParser parser(*boundary, memory_budget, limits);
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
        auto n = body.read(std::span<char>(buffer.get(), kReadChunk));
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            break;
        }
        if (auto r = parser.feed(std::string_view(buffer.get(), *n)); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return parser.finish();
}

} // namespace http

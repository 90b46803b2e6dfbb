#include "handler/media_probe.hpp"

#include "handler/audio_facts.hpp"
#include "handler/chapters.hpp"
#include "handler/image_size.hpp"
#include "handler/log.hpp"
#include "http/file_server.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace handler {

namespace {

// The helper's program: this one, whatever its path is now (an upgrade that
// replaced the file on disk still runs the code that is running).
constexpr const char* kSelf = "/proc/self/exe";
// One line of facts, or of chapters (a JSON chapters file, which the
// helper writes on one line); anything longer is not the helper speaking.
constexpr std::size_t kMaxAnswer = kMaxChaptersFileBytes + 64;

// The reference build of bench/upload_probe.sh reads in the server's process.
#ifdef ECHOMILL_PROBE_IN_PROCESS
constexpr bool kInProcess = true;
#else
constexpr bool kInProcess = false;
#endif

// Sanitizer runtimes reserve terabytes of address space at start and need
// descriptors of their own: their builds run the helper without the
// address-space limit and with a few descriptors to spare.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ---- the server's side ----

// A descriptor moved above the standard three, so the helper's dup2 onto 0
// and 1 can't overwrite one with another.
[[nodiscard]] UniqueFd aboveStandard(UniqueFd fd) {
    if (!fd.valid() || fd.get() > STDERR_FILENO) {
        return fd;
    }
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// A posix_spawn object, initialised and destroyed with its owner.
template <class Object, int (*kInit)(Object*), int (*kDestroy)(Object*)>
class SpawnObject {
public:
    SpawnObject() { kInit(&object_); }

    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    ~SpawnObject() { kDestroy(&object_); }

    Object* get() { return &object_; }

private:
    Object object_{};
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t,
                                 ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The server's environment; under AddressSanitizer, which the address-space
// limit can't be applied to, its allocator refuses what the limit would.
std::vector<std::string> helperEnvironment() {
    std::vector<std::string> environment;
    std::string sanitizer_options = "ASAN_OPTIONS=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text = *variable;
        if (kSanitized && text.starts_with("ASAN_OPTIONS=")) {
            sanitizer_options = std::string(text) + ":";
            continue;
        }
        environment.emplace_back(text);
    }
    if (kSanitized) {
        environment.push_back(sanitizer_options +
                              "allocator_may_return_null=1:max_allocation_size_mb=" +
                              std::to_string(ProbeLimits{}.address_space >> 20));
    }
    return environment;
}

// A started helper and the server's end of the socket it reads its request
// from and writes its answer to.
struct Helper {
    pid_t pid = -1;
    UniqueFd socket;
};

// Starts a helper whose only descriptor is its end of a new socket pair;
// its signal mask and handlers are the defaults, not the server's (which
// blocks the stop signals in every thread). It limits itself and then waits
// for its request, so one can be started before it is needed.
[[nodiscard]] std::expected<Helper, int> spawnHelper() {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return std::unexpected(errno);
    }
    Helper helper{.pid = -1, .socket = aboveStandard(UniqueFd(ends[0]))};
    const UniqueFd theirs = aboveStandard(UniqueFd(ends[1]));
    if (!helper.socket.valid() || !theirs.valid()) {
        return std::unexpected(EMFILE);
    }
    SpawnActions actions;
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int failed = ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
    failed = failed != 0 ? failed
                         : ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDOUT_FILENO);
    failed = failed != 0 ? failed : ::posix_spawnattr_setsigmask(attributes.get(), &none);
    failed = failed != 0 ? failed : ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    failed = failed != 0 ? failed
                         : ::posix_spawnattr_setflags(
                               attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (failed != 0) {
        return std::unexpected(failed);
    }
    std::vector<std::string> environment = helperEnvironment();
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::array<char*, 3> argv = {
        const_cast<char*>("echomill"), const_cast<char*>(kProbeCommand.data()), nullptr};
    failed = ::posix_spawn(
        &helper.pid, kSelf, actions.get(), attributes.get(), argv.data(), envp.data());
    if (failed != 0) {
        return std::unexpected(failed);
    }
    return helper;
}

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// The helper's one line, read until its newline; false when its end came
// first, the line grew past kMaxAnswer or the deadline passed.
bool readAnswer(int fd, Clock::time_point deadline, std::string& answer) {
    for (;;) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        answer.append(buffer.data(), static_cast<std::size_t>(n));
        if (answer.size() > kMaxAnswer) {
            return false;
        }
        if (const std::size_t newline = answer.find('\n'); newline != std::string::npos) {
            return newline == answer.size() - 1;
        }
    }
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) {
        return "ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// ---- the helper's side ----

void limit(int resource, rlim_t value) {
    const rlimit both{.rlim_cur = value, .rlim_max = value};
    (void)::setrlimit(resource, &both);
}

// The system calls a reader of bytes never needs: the network, opening or
// changing files, new programs and processes, signals to others, reaching
// into other processes. Denied with EPERM rather than fatal, so a library
// that tries one anyway fails the way a missing permission does.
#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0; // no filter: the limits alone
#endif

constexpr std::array kDenied = {
    SYS_socket,
    SYS_socketpair,
    SYS_connect,
    SYS_bind,
    SYS_listen,
    SYS_accept4,
    SYS_sendto,
    SYS_sendmsg,
    SYS_sendmmsg,
    SYS_openat,
    SYS_openat2,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_truncate,
    SYS_ftruncate,
    SYS_renameat2,
    SYS_unlinkat,
    SYS_linkat,
    SYS_symlinkat,
    SYS_mkdirat,
    SYS_mknodat,
    SYS_fchmodat,
    SYS_fchownat,
    SYS_execve,
    SYS_execveat,
    SYS_clone,
    SYS_clone3,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kill,
    SYS_tkill,
    SYS_pidfd_open,
    SYS_pidfd_send_signal,
    SYS_pidfd_getfd,
    SYS_mount,
    SYS_umount2,
    SYS_unshare,
    SYS_setns,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_io_uring_setup,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
#ifdef SYS_open
    SYS_open,
    SYS_creat,
    SYS_rename,
    SYS_unlink,
    SYS_link,
    SYS_symlink,
    SYS_mkdir,
    SYS_rmdir,
    SYS_chmod,
    SYS_chown,
    SYS_lchown,
    SYS_fork,
    SYS_vfork,
    SYS_accept,
    SYS_renameat,
#endif
};

void denySystemCalls() {
    if (kAuditArch == 0) {
        return;
    }
    const auto statement = [](std::uint16_t code, std::uint32_t k) {
        return sock_filter{.code = code, .jt = 0, .jf = 0, .k = k};
    };
    const auto jump = [](std::uint32_t k, std::uint8_t if_equal, std::uint8_t otherwise) {
        return sock_filter{
            .code = BPF_JMP | BPF_JEQ | BPF_K, .jt = if_equal, .jf = otherwise, .k = k};
    };
    std::vector<sock_filter> program = {
        // A call made through another architecture's entry is no reader's.
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(kAuditArch, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // Nor one through the x32 numbers.
    program.push_back(
        sock_filter{.code = BPF_JMP | BPF_JGE | BPF_K, .jt = 0, .jf = 1, .k = 0x40000000});
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    // Signals go to this process only (abort raises one with tgkill).
    program.push_back(jump(SYS_tgkill, 0, 3));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(jump(static_cast<std::uint32_t>(::getpid()), 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long call : kDenied) {
        program.push_back(jump(static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{.len = static_cast<unsigned short>(program.size()),
                            .filter = program.data()};
    (void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
}

void applyLimits(const ProbeLimits& limits) {
    if (!kSanitized) {
        limit(RLIMIT_AS, limits.address_space);
    }
    // The soft limit sends SIGXCPU, which ends the process; the hard one a second later SIGKILL.
    const rlimit cpu{.rlim_cur = static_cast<rlim_t>(limits.cpu_seconds),
                     .rlim_max = static_cast<rlim_t>(limits.cpu_seconds + 1)};
    (void)::setrlimit(RLIMIT_CPU, &cpu);
    limit(RLIMIT_FSIZE, 0);
    limit(RLIMIT_CORE, 0);
    // Descriptors 0 and 1 are all it has: no file, socket or pipe can be
    // opened. (UBSan's checks make pipes to test whether memory is readable.)
    limit(RLIMIT_NOFILE, kSanitized ? 16 : 2);
    limit(RLIMIT_NPROC, 0);
    // Never gains privileges. (A waiting helper ends when the server does:
    // its socket's other end closes.)
    (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    denySystemCalls();
}

// The request, one message: a letter naming the kind, and room for the
// file's descriptor passed along with it.
struct RequestMessage {
    RequestMessage() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }

    RequestMessage(const RequestMessage&) = delete;
    RequestMessage& operator=(const RequestMessage&) = delete;

    char letter = 0;
    iovec data{.iov_base = &letter, .iov_len = 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr header{};
};

// Hands the helper its request: the kind's first letter and the file.
[[nodiscard]] bool sendRequest(const Helper& helper, std::string_view kind, int fd) {
    RequestMessage request;
    request.letter = kind.front();
    msghdr& message = request.header;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(helper.socket.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

// Keeps helpers started ahead of need and reaps the ones that answered, on a
// thread of its own, so an upload waits only for the reading itself. Two are
// kept: a helper takes a few milliseconds to start, and uploads can come
// closer together than that.
class HelperKeeper {
public:
    static HelperKeeper& Instance() {
        // Started on first use; it lives as long as the process.
        static HelperKeeper* keeper = new HelperKeeper();
        return *keeper;
    }

    // A waiting helper, if one is ready; another one is started then.
    [[nodiscard]] std::optional<Helper> Take() {
        std::optional<Helper> taken;
        {
            const std::lock_guard lock(mutex_);
            if (!spares_.empty()) {
                taken = std::move(spares_.back());
                spares_.pop_back();
            }
            wanted_ = true;
        }
        changed_.notify_one();
        return taken;
    }

    // A helper done with (answered, failed or killed), to be waited for.
    void Reap(pid_t pid) {
        {
            const std::lock_guard lock(mutex_);
            ended_.push_back(pid);
        }
        changed_.notify_one();
    }

private:
    HelperKeeper() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !ended_.empty() || wantsOne(); });
            std::vector<pid_t> ended = std::exchange(ended_, {});
            const bool start = wantsOne();
            lock.unlock();
            for (const pid_t pid : ended) {
                waitFor(pid);
            }
            std::optional<Helper> started;
            if (start) {
                if (auto spawned = spawnHelper()) {
                    started = std::move(*spawned);
                }
            }
            lock.lock();
            if (start && started) {
                spares_.push_back(std::move(*started));
            } else if (start) {
                // A failed start is tried again at the next request, not in a loop.
                wanted_ = false;
            }
        }
    }

    // Reaps one helper (ended or killed); one that failed is named in the log.
    static void waitFor(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return;
            }
        }
        // SIGKILL is ours, sent once it answered or ran out of time.
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            LogLine("media probe: a helper " + describe(status));
        }
    }

    [[nodiscard]] bool wantsOne() const { return wanted_ && spares_.size() < kSpares; }

    static constexpr std::size_t kSpares = 2;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Helper> spares_;
    std::vector<pid_t> ended_;
    bool wanted_ = true;
};

// The helper's one line, as it wrote it.
std::expected<std::string, MediaRefusal>
runHelper(std::string_view kind, int fd, const ProbeLimits& limits) {
    if (kInProcess) {
        return kind == "audio"      ? ReadAudioFacts(fd)
               : kind == "chapters" ? ReadAudioChapters(fd)
                                    : ReadImageFacts(fd);
    }
    HelperKeeper& keeper = HelperKeeper::Instance();
    std::optional<Helper> helper = keeper.Take();
    if (helper && !sendRequest(*helper, kind, fd)) {
        // It ended while waiting (killed by someone): start another.
        ::kill(helper->pid, SIGKILL);
        keeper.Reap(helper->pid);
        helper.reset();
    }
    if (!helper) {
        auto started = spawnHelper();
        if (!started) {
            LogLine("media probe: could not start the helper: " +
                    std::string(std::strerror(started.error())));
            return std::unexpected(MediaRefusal{});
        }
        helper = std::move(*started);
        if (!sendRequest(*helper, kind, fd)) {
            ::kill(helper->pid, SIGKILL);
            keeper.Reap(helper->pid);
            return std::unexpected(MediaRefusal{});
        }
    }
    // The deadline counts from the request: a spare may have waited long.
    const Clock::time_point deadline = Clock::now() + limits.wall_time;
    std::string answer;
    const bool complete = readAnswer(helper->socket.get(), deadline, answer);
    if (!complete && millisecondsLeft(deadline) == 0) {
        LogLine("media probe: the " + std::string(kind) + " helper timed out and was killed");
    }
    // Its line is all it had to give: whatever it does now, it is ended.
    ::kill(helper->pid, SIGKILL);
    keeper.Reap(helper->pid);
    if (!complete) {
        return std::unexpected(MediaRefusal{});
    }
    answer.pop_back();
    return answer;
}

} // namespace

std::expected<std::string, MediaRefusal>
RunProbe(std::string_view kind, int fd, const ProbeLimits& limits) {
    if (fd < 0) {
        return std::unexpected(MediaRefusal{});
    }
    auto line = runHelper(kind, fd, limits);
    if (!line) {
        return line;
    }
    const std::size_t space = line->find(' ');
    const std::string_view verdict = std::string_view(*line).substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line->substr(space + 1);
    if (verdict == "ok") {
        return rest;
    }
    return std::unexpected(MediaRefusal{verdict == "no" ? std::move(rest) : std::string()});
}

std::string ProbeAccepted(std::string_view facts) {
    return "ok " + std::string(facts);
}

std::string ProbeRefused(std::string_view found) {
    return "no " + std::string(found);
}

std::string SniffedFound(std::string_view head) {
    const std::string type = http::DetectContentType(head);
    const std::string_view essence = std::string_view(type).substr(0, type.find(';'));
    return essence == "application/octet-stream" ? std::string() : std::string(essence);
}

std::string RefusalMessage(std::string_view refused, const MediaRefusal& refusal) {
    std::string message(refused);
    if (!refusal.found.empty()) {
        message += " (found: " + refusal.found + ")";
    }
    return message;
}

UniqueFd ReadOnlyCopy(const http::FormFile& file) {
    if (!file.in_memory()) {
        // A new open file description of the spool that can only read.
        const std::string path = "/proc/self/fd/" + std::to_string(file.spool_fd());
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    UniqueFd copy(::memfd_create("upload", MFD_CLOEXEC));
    if (!copy.valid() || !WriteAll(copy.get(), file.memory())) {
        return UniqueFd();
    }
    return copy;
}

void ServeProbeCommand(int argc, char** argv) {
    if (argc != 2 || argv[1] != kProbeCommand) {
        return;
    }
    // Nothing the server left open stays open but the socket on 0.
    ::close_range(STDOUT_FILENO, ~0U, 0);
    applyLimits(ProbeLimits{});
    RequestMessage request;
    msghdr& message = request.header;
    ssize_t got = 0;
    do {
        got = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    const cmsghdr* rights = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof(int))) {
        std::_Exit(got == 0 ? 0 : 2); // the server ended, or spoke nonsense
    }
    int file = -1;
    std::memcpy(&file, CMSG_DATA(rights), sizeof(int));
    int code = 0;
    try {
        std::string answer = request.letter == 'a'   ? ReadAudioFacts(file)
                             : request.letter == 'c' ? ReadAudioChapters(file)
                             : request.letter == 'i' ? ReadImageFacts(file)
                                                     : std::string();
        if (answer.empty()) {
            std::_Exit(2);
        }
        answer.push_back('\n');
        code = WriteAll(STDIN_FILENO, answer) ? 0 : 1;
    } catch (...) {
        // Out of memory under the limit, most likely: the file is refused.
        code = 1;
    }
    // No destructors or exit handlers: the answer is all that is left to give.
    std::_Exit(code);
}

} // namespace handler

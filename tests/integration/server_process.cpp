// The server under test as a child process: its own directory, a free port,
// its environment, readiness, restarts and its log.
#include "server_process.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks and execs the server binary in a temporary directory and tells from outside whether it is
// up. The constructor calls restart(), which stops a previous process, notes the log's size, forks
// through startOnce() and polls in waitReady() until the log and the kernel's socket tables agree.
// Process id and exit status are the shared state: a positive id with an empty status means a
// child still to be reaped, and whoever reaps it stores the status. The log is appended to over
// restarts, so a start is judged only by what follows the noted size.
extern char** environ;

namespace itest {

namespace {

// Port 0 lets the kernel choose, and getsockname() reads the choice back in host byte order. The
// caller owns the returned descriptor; on -1 nothing stays open and `bound_port` is left as it
// was.
int boundSocket(int port, int* bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Without this, connections of an earlier server lingering in TIME_WAIT would make the bind
    // fail although nobody listens any more. A port with a live listener is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound_port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// The port is released again before it is returned, so another process can take it before the
// server binds it; restart() retries for that case. A failure is recorded in the running test and
// gives 0.
int FreePort() {
    int port = 0;
    const int fd = boundSocket(0, &port);
    if (fd < 0) {
        ADD_FAILURE() << ErrnoText("no free port");
        return 0;
    }
    ::close(fd);
    return port;
}

// Any failure to bind or listen counts as "not free", so a port the user may not bind gives false
// as well.
bool PortIsFree(int port) {
    int bound = 0;
    const int fd = boundSocket(port, &bound);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

namespace {

// mkdtemp() replaces the six X's in the string's own buffer, which is why the pattern is a
// std::string that is returned afterwards. An empty TMPDIR counts as unset. On failure the path is
// empty, and the constructor then starts nothing.
std::filesystem::path makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/echomill-it-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << ErrnoText("mkdtemp");
        return {};
    }
    return std::filesystem::path(pattern);
}

// The inodes of the sockets listening on `port`, from the kernel's tables.
std::vector<std::string> listeningInodes(int port) {
    std::vector<std::string> inodes;
    char port_hex[8];
    // The tables print ports as four upper-case hex digits, so 8080 is searched for as "1F90".
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The inode is the tenth column; the columns between the state and it are read only to
            // get past them.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            // State 0A is LISTEN, so established connections on the same port are passed over. The
            // port follows the last colon, as in "0100007F:1F90".
            if (state == "0A" && colon != std::string::npos &&
                local.substr(colon + 1) == port_hex) {
                inodes.push_back(inode);
            }
        }
    }
    return inodes;
}

// Whether process `pid` itself holds a socket listening on `port`, so that
// another process on a clashing port is never taken for our server.
bool ownsListeningPort(pid_t pid, int port) {
    const auto inodes = listeningInodes(port);
    if (inodes.empty()) {
        return false;
    }
    // With the error code, a process that is already gone gives an empty listing instead of an
    // exception, and a descriptor closed meanwhile gives an empty target that matches nothing.
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        for (const auto& inode : inodes) {
            if (target == "socket:[" + inode + "]") {
                return true;
            }
        }
    }
    return false;
}

// The "=" keeps the match to PORT itself: "PORT=80" is dropped from the inherited environment,
// "PORTAL=x" stays.
bool isServerVariable(std::string_view entry) {
    return entry.starts_with("ECHOMILL_") || entry.starts_with("PORT=");
}

// The null-terminated array execve takes, pointing into `texts`.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    // The pointers hold only while `texts` is neither changed nor destroyed, so callers complete
    // the vector first and keep it alive until execve().
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

EchomillServer::EchomillServer()
    : EchomillServer(ServerOptions{}) {}

EchomillServer::EchomillServer(ServerOptions options)
    : options_(std::move(options))
    , dir_(makeTempDir()) {
    // Without a directory no process is started: `pid_` stays -1, and stop() has nothing to kill.
    if (dir_.empty()) {
        return;
    }
    restart();
}

// The order matters: once the process is reaped it writes no more, so the log is read after that,
// and before the directory holding it is removed. Of a 9000-byte log the last 8000 bytes are
// printed after "...".
EchomillServer::~EchomillServer() {
    stop();
    if (::testing::Test::HasFailure()) {
        std::string text = log();
        constexpr std::size_t kShown = 8000;
        if (text.size() > kShown) {
            text = "..." + text.substr(text.size() - kShown);
        }
        std::cerr << "---- echomill log (" << dir_.string() << ", port " << port_ << ") ----\n"
                  << text << "---- end of log ----\n";
    }
    const char* keep = std::getenv("ECHOMILL_TEST_KEEP_DIR");
    if (!dir_.empty() && (keep == nullptr || *keep == '\0')) {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::filesystem::path EchomillServer::logPath() const {
    // Beside the working directory's files, under a name no test collides with.
    return dir_ / ".echomill-test.log";
}

// The first entry of that name wins. A variable that is missing and one set to "" look the same to
// the caller.
std::string EchomillServer::env(std::string_view name) const {
    for (const auto& var : options_.env) {
        if (var.name == name) {
            return var.value;
        }
    }
    return {};
}

// The process runs with `dir_` as its working directory, so a relative value means the same file
// here and there. An absolute value replaces `dir_` altogether, as operator/ does.
std::filesystem::path EchomillServer::db_path() const {
    const std::string value = env("ECHOMILL_DB");
    return value.empty() ? dir_ / "echomill.db" : dir_ / value;
}

std::filesystem::path EchomillServer::stats_db_path() const {
    const std::filesystem::path db = db_path();
    return db.parent_path() / (db.stem().string() + ".stats" + db.extension().string());
}

std::filesystem::path EchomillServer::upload_dir() const {
    const std::string value = env("ECHOMILL_UPLOAD_DIR");
    return value.empty() ? dir_ / "uploads" : dir_ / value;
}

void EchomillServer::stop() {
    // A reaped id may be given to an unrelated process, so a stored exit status blocks a second
    // kill. This also makes repeated calls harmless.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status_ = decodeStatus(status);
    }
    ready_ = false;
}

std::vector<std::string> EchomillServer::environment(int port) const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isServerVariable(*entry)) {
            env.emplace_back(*entry);
        }
    }
    bool has_port = false;
    for (const auto& var : options_.env) {
        env.push_back(var.name + "=" + var.value);
        has_port = has_port || var.name == "PORT";
    }
    // With `pick_port` off and no PORT in the options, the process gets no PORT at all.
    if (options_.pick_port && !has_port) {
        env.push_back("PORT=" + std::to_string(port));
    }
    return env;
}

bool EchomillServer::startOnce(int port) {
    // The strings and pointer arrays are built before the fork, because allocating memory in the
    // child is not async-signal-safe.
    std::vector<std::string> env = environment(port);
    std::vector<char*> envp = pointersTo(env);
    std::string binary = ECHOMILL_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::string dir = dir_.string();
    const std::string log_file = logPath().string();

    const pid_t parent = ::getpid();
    const rlimit open_files{options_.open_files_limit, options_.open_files_limit};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << ErrnoText("fork");
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The server dies with
        // the test process, so a killed test run leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, the death signal would never come. The
        // child then has another parent than the id noted before the fork, and leaves.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Appending keeps the output of earlier starts, which restart() relies on when it uses the
        // old size as an offset.
        const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (log_fd < 0 || null_fd < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // Set after the files are open, so that a very low limit cannot stop the redirection. Zero
        // keeps the inherited limit.
        if (open_files.rlim_cur != 0 && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) {
            ::_exit(127);
        }
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    port_ = port;
    // Marks the new child as running; otherwise stop() and wait_exit() would go by the status of
    // the previous one.
    exit_status_.reset();
    return true;
}

bool EchomillServer::waitReady(std::size_t log_offset) {
    const auto deadline = Clock::now() + options_.start_timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // A successful waitpid() reaps the child and cannot be repeated, so the status has to be
        // stored here. A plain time-out leaves it empty and the process running.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = decodeStatus(status);
            return false;
        }
        const std::string text = log();
        // Searching from the offset keeps the listening line of an earlier start from counting for
        // this one.
        const bool announced = text.size() > log_offset &&
                               text.find("Echomill listening on", log_offset) != std::string::npos;
        if (announced && ownsListeningPort(pid_, port_)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool EchomillServer::restart() {
    stop();
    std::string fixed_port = env("PORT");
    if (!options_.pick_port && fixed_port.empty()) {
        fixed_port = "8080";
    }
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A picked port is chosen anew on each attempt, a fixed one stays the same.
        const int port = fixed_port.empty() ? FreePort() : std::atoi(fixed_port.c_str());
        std::error_code ec;
        const std::size_t log_offset =
            std::filesystem::exists(logPath()) ? std::filesystem::file_size(logPath(), ec) : 0;
        if (!startOnce(port)) {
            return false;
        }
        ready_ = waitReady(log_offset);
        if (ready_) {
            return true;
        }
        // The minimum keeps substr() from throwing should the log be shorter than the offset.
        const std::string since = log().substr(std::min(log_offset, log().size()));
        const bool clash = exit_status_ && since.find("in use") != std::string::npos;
        // Only a process that ended with "in use" in its new output is tried again, and only on a
        // picked port: a fixed port would meet the same clash.
        if (!clash || !fixed_port.empty()) {
            break;
        }
        // The lost race for a port is the fixture's business, not the
        // server's: its lines must not read as part of this server's log.
        std::filesystem::resize_file(logPath(), log_offset, ec);
    }
    // Reached after a failed start or after five clashes. Tests that expect the start to fail turn
    // `expect_ready` off and just get false.
    if (options_.expect_ready) {
        ADD_FAILURE() << "echomill did not start listening on port " << port_
                      << (exit_status_ ? " (exit status " + std::to_string(*exit_status_) + ")"
                                       : std::string(" (still running)"))
                      << "; log:\n"
                      << log();
    }
    return false;
}

CommandRun EchomillServer::run_command(const std::vector<std::string>& args) const {
    std::vector<std::string> env = environment(port_);
    std::vector<char*> envp = pointersTo(env);
    std::string binary = ECHOMILL_BINARY;
    std::vector<std::string> words = {binary};
    // execve() expects the program's name as the first word, so the arguments follow the binary's
    // path.
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(words);
    const std::string dir = dir_.string();
    // Files, not pipes: nothing can fill up while the test waits for the end.
    const std::string out_file = (dir_ / ".echomill-command.out").string();
    const std::string err_file = (dir_ / ".echomill-command.err").string();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << ErrnoText("fork");
        return {};
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Truncating drops the output of a previous command, so each result holds one run only.
        const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(null_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // Waits without a time limit, and only then are the files read, so they hold the command's
    // whole output. A signal that interrupts the wait just restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return CommandRun{
        .status = decodeStatus(status), .out = ReadFile(out_file), .err = ReadFile(err_file)};
}

std::string EchomillServer::log() const {
    return ReadFile(logPath());
}

std::vector<std::string> EchomillServer::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::optional<int> EchomillServer::wait_exit(std::chrono::milliseconds timeout) {
    // A status stored earlier is returned at once, and without any process the result is empty.
    if (exit_status_ || pid_ <= 0) {
        return exit_status_;
    }
    const auto deadline = Clock::now() + timeout;
    // The check comes before the deadline test, so even a zero time-out polls once.
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = decodeStatus(status);
            ready_ = false;
            return exit_status_;
        }
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

Response EchomillServer::request(const Request& request, std::chrono::milliseconds timeout) const {
    return Fetch(port_, request, timeout);
}

Response EchomillServer::get(std::string_view target, Headers headers) const {
    return request({.method = "GET",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = {}});
}

Response EchomillServer::head(std::string_view target, Headers headers) const {
    return request({.method = "HEAD",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = {}});
}

Response EchomillServer::post(std::string_view target,
                              std::string body,
                              std::string_view content_type,
                              Headers headers) const {
    headers.set("Content-Type", std::string(content_type));
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = std::move(body)});
}

} // namespace itest

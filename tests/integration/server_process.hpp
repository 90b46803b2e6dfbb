// The echomill binary under test, started as a child process.
#pragma once

#include "client.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace itest {

// A TCP port that nothing listened on a moment ago.
[[nodiscard]] int FreePort();
// Whether a listening socket could bind the port on every interface right now.
[[nodiscard]] bool PortIsFree(int port);

struct EnvVar {
    std::string name;
    std::string value;
};

struct ServerOptions {
    // Set for the process; ECHOMILL_* and PORT not listed here are removed from
    // the inherited environment.
    std::vector<EnvVar> env;
    // Adds PORT=<a free port> unless `env` names PORT; a clash with another
    // process is retried on a new port.
    bool pick_port = true;
    // Fails the test when the server is not listening within the start time-out.
    bool expect_ready = true;
    std::chrono::milliseconds start_timeout = kDefaultTimeout;
    // When set, the process starts with this soft and hard limit on open files.
    std::size_t open_files_limit = 0;
};

// What a run of the binary with a command printed, and how it ended.
struct CommandRun {
    int status = -1; // the exit status, 128 + signal for a signal, -1 if it never ran
    std::string out;
    std::string err;
};

// The echomill binary running in its own temporary working directory. The
// destructor kills it (SIGKILL), reaps it and removes the directory; when the
// test has failed, the server's log is printed first.
class EchomillServer {
public:
    EchomillServer();
    explicit EchomillServer(ServerOptions options);
    EchomillServer(const EchomillServer&) = delete;
    EchomillServer& operator=(const EchomillServer&) = delete;
    ~EchomillServer();

    // Kills the process and starts it again in the same directory with the same
    // environment (a newly picked port when the port was picked). Sessions are
    // gone; the database and the uploads stay.
    bool restart();
    // Kills the process (SIGKILL) and reaps it.
    void stop();
    // Runs the binary once more with `args` after its name, in the same
    // directory with the same environment (the running server's port
    // included), and waits for it to end.
    [[nodiscard]] CommandRun run_command(const std::vector<std::string>& args) const;

    // True once the listening line is logged and the process holds a listening
    // socket on the port.
    [[nodiscard]] bool ready() const { return ready_; }

    [[nodiscard]] int port() const { return port_; }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Everything the process wrote to standard error (and standard output), over all starts.
    [[nodiscard]] std::string log() const;
    [[nodiscard]] std::vector<std::string> log_lines() const;
    // The exit status (128 + signal for a signal) once the process has ended
    // within the time, or nothing.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);

    // The working directory of the process.
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

    // ECHOMILL_DB (resolved against dir()) or dir()/"echomill.db".
    [[nodiscard]] std::filesystem::path db_path() const;
    // The statistics file beside it: "echomill.db" -> "echomill.stats.db".
    [[nodiscard]] std::filesystem::path stats_db_path() const;
    // ECHOMILL_UPLOAD_DIR (resolved against dir()) or dir()/"uploads".
    [[nodiscard]] std::filesystem::path upload_dir() const;
    // ECHOMILL_LINK or the value the test gave; "" when unset.
    [[nodiscard]] std::string env(std::string_view name) const;

    // One request on a fresh connection to this server.
    [[nodiscard]] Response request(const Request& request,
                                   std::chrono::milliseconds timeout = kDefaultTimeout) const;
    [[nodiscard]] Response get(std::string_view target, Headers headers = {}) const;
    [[nodiscard]] Response head(std::string_view target, Headers headers = {}) const;
    [[nodiscard]] Response post(std::string_view target,
                                std::string body,
                                std::string_view content_type = "application/x-www-form-urlencoded",
                                Headers headers = {}) const;

    [[nodiscard]] Connection connect() const { return Connection(port_); }

private:
    // The process environment: the test's own without ECHOMILL_* and PORT,
    // then the options' variables, then PORT when it is picked.
    [[nodiscard]] std::vector<std::string> environment(int port) const;
    bool startOnce(int port);
    bool waitReady(std::size_t log_offset);
    [[nodiscard]] std::filesystem::path logPath() const;

    ServerOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::optional<int> exit_status_;
};

} // namespace itest

// The integration fixture: the real echomill binary in a temporary directory on
// a free port, a small blocking HTTP/1.1 client, a browser with a cookie jar,
// and helpers that write database rows and parse feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

struct sqlite3;
struct _xmlDoc;
struct _xmlXPathContext;

namespace itest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any single wait of the client or the fixture lasts before the test fails.
inline constexpr std::chrono::milliseconds kDefaultTimeout = 10s;

// ---------------------------------------------------------------------------
// HTTP messages

[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// An ordered list of header fields; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;

    Headers(std::initializer_list<Field> fields)
        : fields_(fields) {}

    // The first value of `name`, or "" when there is none.
    [[nodiscard]] std::string get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
    void add(std::string name, std::string value);
    // Replaces every field named `name` by one with `value`.
    void set(std::string_view name, std::string value);
    void erase(std::string_view name);

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    Headers headers;
    std::string body;
};

struct Response {
    int status = 0; // 0 when no response could be read; `error` says why
    std::string reason;
    std::string version; // "HTTP/1.1"
    Headers headers;
    std::string body;
    std::string error;

    [[nodiscard]] std::string header(std::string_view name) const { return headers.get(name); }

    [[nodiscard]] std::vector<std::string> set_cookies() const {
        return headers.values("Set-Cookie");
    }
};

// Test output shows the status line, the headers and the start of the body.
std::ostream& operator<<(std::ostream& out, const Response& response);

// Reads one response from `bytes`, which must hold all of it (raw mode);
// `request_method` decides whether a body follows ("HEAD": none).
[[nodiscard]] Response ParseResponse(std::string_view bytes,
                                     std::string_view request_method = "GET");

// ---------------------------------------------------------------------------
// Connections

// One TCP connection to 127.0.0.1:port. Every read waits at most the given time.
class Connection {
public:
    explicit Connection(int port);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] bool ok() const { return fd_ >= 0 && error_.empty(); }

    [[nodiscard]] const std::string& error() const { return error_; }

    [[nodiscard]] int port() const { return port_; }

    // Writes the request (adding Host, and Content-Length when there is a body
    // and no Transfer-Encoding) and reads the final response, skipping 1xx.
    [[nodiscard]] Response send(const Request& request,
                                std::chrono::milliseconds timeout = kDefaultTimeout);

    // Writes exactly these bytes; false (and `error`) when the peer is gone.
    bool write_raw(std::string_view bytes);
    // Reads the next response, interim ones (100 Continue) included when asked.
    [[nodiscard]] Response read_response(std::string_view request_method = "GET",
                                         std::chrono::milliseconds timeout = kDefaultTimeout,
                                         bool return_interim = false);
    // Everything until the peer closes or the time is up.
    [[nodiscard]] std::string read_until_close(std::chrono::milliseconds timeout = kDefaultTimeout);
    // True when the peer closes (EOF or reset) within the time, discarding data.
    [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds timeout = kDefaultTimeout);
    // True when no byte and no close arrive within the time.
    [[nodiscard]] bool silent_for(std::chrono::milliseconds duration);
    void shutdown_write();

private:
    friend Response ParseResponse(std::string_view bytes, std::string_view request_method);
    Connection() = default;

    // Reads more bytes into buffer_; false on close, error or time-out.
    bool fill(Clock::time_point deadline);
    bool readLine(std::string& line, Clock::time_point deadline);
    bool readExact(std::size_t n, std::string& out, Clock::time_point deadline);
    bool readChunked(std::string& out, Headers& trailers, Clock::time_point deadline);

    int fd_ = -1;
    int port_ = 0;
    std::string buffer_;
    bool eof_ = false;
    std::string error_;
};

// One request on a fresh connection.
[[nodiscard]] Response
Fetch(int port, const Request& request, std::chrono::milliseconds timeout = kDefaultTimeout);

// Sends exactly `bytes` on a fresh connection and returns everything the server
// writes until it closes the connection or the time is up.
[[nodiscard]] std::string
RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = kDefaultTimeout);

// A TCP port that nothing listened on a moment ago.
[[nodiscard]] int FreePort();
// Whether a listening socket could bind the port on every interface right now.
[[nodiscard]] bool PortIsFree(int port);

// ---------------------------------------------------------------------------
// Forms

[[nodiscard]] std::string UrlEncode(std::string_view text);
// "a=1&b=2", each name and value URL-encoded.
[[nodiscard]] std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

// A multipart/form-data body built from text fields and file parts.
class Multipart {
public:
    Multipart();
    Multipart& field(std::string_view name, std::string_view value);
    Multipart& file(std::string_view name,
                    std::string_view filename,
                    std::string_view bytes,
                    std::string_view content_type = "application/octet-stream");

    [[nodiscard]] std::string content_type() const;
    [[nodiscard]] std::string body() const;

private:
    std::string boundary_;
    std::string body_;
};

// ---------------------------------------------------------------------------
// The server under test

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

// ---------------------------------------------------------------------------
// A browser: cookie jar, optional redirect following, forms.

class Browser {
public:
    explicit Browser(const EchomillServer& server)
        : server_(&server) {}

    // Follows 301, 302, 303, 307 and 308 (303, and 301/302 after POST, turn into
    // GET), at most ten times; `last_redirects()` lists the Locations followed.
    bool follow_redirects = false;

    [[nodiscard]] Response request(Request request);
    [[nodiscard]] Response get(std::string_view target);
    [[nodiscard]] Response
    post_form(std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& fields);
    [[nodiscard]] Response post_multipart(std::string_view target, const Multipart& form);

    // The jar holds one value per cookie name (one site, every path).
    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
    void set_cookie(std::string name, std::string value);

    void clear_cookies() { jar_.clear(); }

    [[nodiscard]] const std::vector<std::string>& last_redirects() const { return redirects_; }

    // Signs up (POST /signup) and checks the 303 to "/" and the session cookie.
    [[nodiscard]] bool sign_up(std::string_view email, std::string_view password);
    [[nodiscard]] bool sign_in(std::string_view email, std::string_view password);

private:
    [[nodiscard]] Response once(const Request& request);
    void remember(const Response& response);

    const EchomillServer* server_;
    std::vector<std::pair<std::string, std::string>> jar_;
    std::vector<std::string> redirects_;
};

// ---------------------------------------------------------------------------
// The database, written behind the server's back with the SQLite C API.

struct UserRow {
    std::string email = "podcaster@example.com";
    std::string password_hash = "not-a-bcrypt-hash";
    std::string podcast_title;
    std::string podcast_slug;
    std::string podcast_image;
    std::string podcast_author;
};

struct EpisodeRow {
    std::int64_t user_id = 0;
    std::string title = "Episode";
    std::string description;
    std::string audio_path;
    std::string image_path;
    std::string published_at = "2026-07-08 09:30:00 +0000 UTC";
};

// A second connection to the server's database file; closed on destruction.
// Failures fail the test.
class TestDb {
public:
    explicit TestDb(const std::filesystem::path& path);
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    ~TestDb();

    std::int64_t insert_user(const UserRow& row);
    std::int64_t insert_episode(const EpisodeRow& row);
    void exec(std::string_view sql);
    // Every row of the query, each column as text ("" for NULL).
    [[nodiscard]] std::vector<std::vector<std::string>> rows(std::string_view sql);
    // The first column of the first row, or nothing.
    [[nodiscard]] std::optional<std::string> scalar(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// XML

inline constexpr std::string_view kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";

// A parsed XML document (no network, no entity expansion) for XPath queries,
// with the prefix "itunes" bound to the iTunes podcast namespace.
class XmlDoc {
public:
    explicit XmlDoc(std::string_view text);
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    ~XmlDoc();

    [[nodiscard]] bool ok() const { return doc_ != nullptr; }

    [[nodiscard]] const std::string& error() const { return error_; }

    // The string value of every node the expression selects.
    [[nodiscard]] std::vector<std::string> texts(std::string_view xpath) const;
    // The expression's value as a string (XPath string()): the first node's text.
    [[nodiscard]] std::string text(std::string_view xpath) const;
    [[nodiscard]] int count(std::string_view xpath) const;

private:
    _xmlDoc* doc_ = nullptr;
    _xmlXPathContext* xpath_ = nullptr;
    std::string error_;
};

// Parses a feed body; a document that is not well-formed fails the test.
[[nodiscard]] std::unique_ptr<XmlDoc> ParseFeed(std::string_view body);

// ---------------------------------------------------------------------------
// Files and small helpers

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
// Deterministic pseudo-random bytes, so a failed comparison can be reproduced.
[[nodiscard]] std::string RandomBytes(std::size_t size, std::uint64_t seed = 1);
// The RFC 1123 GMT form used by HTTP dates ("Wed, 08 Jul 2026 09:30:00 GMT").
[[nodiscard]] std::string HttpDate(std::chrono::system_clock::time_point time);
// The value of `name` in a Set-Cookie text such as "session=ab; Path=/".
[[nodiscard]] std::string CookieValue(std::string_view set_cookie);
[[nodiscard]] std::string CookieName(std::string_view set_cookie);

} // namespace itest

/*
 * Talks to an S3-compatible gateway through libcurl: stores, reads, copies, lists and deletes
 * objects, and signs links to them. Client methods describe a request as a Call; Requester runs it
 * on the calling thread's own handle, and the libcurl callbacks fill one Transfer that lives on
 * the stack until the request ends. A status the gateway sends counts as an Answer, so the callers
 * decide which ones are failures. Files above the part size go up in parts from several threads,
 * which must all be joined before the upload is completed or aborted. Presigning sends nothing and
 * computes its signature here.
 */
#include "handler/s3/client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

namespace handler::s3 {

namespace {

// Stands in the signature where the body's hash would go, for presigned links and for requests
// whose body is a file or empty.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Answers read whole (listings, errors, upload ids) are small; a gateway
// sending more than this is not answering what was asked.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Frees the list from its head, nodes and strings together, so only the head may be owned.
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_global_init is not thread-safe; it runs once, before any handle.
void initCurl() {
    static std::once_flag once;
    // A thread that arrives while the first call still runs waits here until it has finished, so
    // no handle is made before the global setup is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle a thread, reset between requests: its connections to the
// gateway stay open from one request to the next.
CURL* threadHandle() {
    initCurl();
    // Cleaned up when the thread ends. The extra threads of a multipart upload live only for that
    // upload, and their connections go with them.
    thread_local std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (handle) {
        // A reset clears the options but keeps open connections. It also drops the pointers to the
        // previous request's Transfer and header list, which are gone by now.
        curl_easy_reset(handle.get());
    }
    return handle.get();
}

// One request as data. An fd of 0 or more takes precedence over `text`. `text`, `fd` and `stream`
// are borrowed and must outlive the request; a retry reads the same Call again.
struct Call {
    std::string_view method = "GET";
    std::string key{}; // empty: the bucket itself
    QueryParams query{};
    HeaderList fields{};
    // The request body: `text`, or `length` bytes of `fd` from `offset`.
    std::string_view text{};
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const Stream* stream = nullptr; // the answer streamed rather than kept
};

// What came back. `body` stays empty when a successful answer was streamed, and holds the error
// document when a streamed request was refused.
struct Answer {
    int status = 0;
    HeaderList fields{};
    std::string body{};
};

// The state of one attempt, shared by perform and the callbacks. Each attempt gets a new one, so a
// retry sends the body from its start and forgets the fields of the failed answer.
struct Transfer {
    const Call& call;
    Answer answer;
    std::uint64_t read_offset = 0;
    std::uint64_t read_left = 0;
    std::size_t text_sent = 0;
    // Keeps on_head to one call, whether the first body bytes or the end of the transfer trigger
    // it.
    bool head_told = false;
    // This flag and the two after it record why a callback stopped the transfer, since libcurl's
    // own code would only say that a callback did.
    bool cut_by_caller = false;
    bool too_long = false;
    int read_errno = 0;
};

// Called by libcurl once for each header line, the status line included. A return value other than
// the size given would end the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue) starts the fields over.
        t.answer.fields.clear();
        const std::size_t space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
        // too short for a code leaves the status as it was.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            t.answer.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        t.answer.fields.emplace_back(std::string(line.substr(0, colon)),
                                     TrimHeaderValue(line.substr(colon + 1)));
    }
    return size * count;
}

// Passes status and fields to the stream, once. Returns false only when on_head refuses, and true
// when there is nothing to tell or it was told before.
bool tellHead(Transfer& t) {
    if (t.head_told || t.call.stream == nullptr) {
        return true;
    }
    t.head_told = true;
    if (!t.call.stream->on_head(t.answer.status, t.answer.fields)) {
        t.cut_by_caller = true;
        return false;
    }
    return true;
}

// Called for each piece of the body. Returning 0 for a piece that has bytes makes libcurl end the
// transfer, after the reason has been put into the Transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Only a successful answer streams: an error's body is read to be named.
    const bool streaming =
        t.call.stream != nullptr && t.answer.status >= 200 && t.answer.status < 400;
    if (streaming) {
        if (!tellHead(t)) {
            return 0;
        }
        if (!t.call.stream->on_body(std::string_view(data, n))) {
            t.cut_by_caller = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the kept body never grows past the limit; an answer of exactly
    // that size still passes.
    if (t.answer.body.size() + n > kMaxAnswerBytes) {
        t.too_long = true;
        return 0;
    }
    t.answer.body.append(data, n);
    return n;
}

// Fills libcurl's buffer with the next bytes of the body, from the text or from the file.
// Returning 0 tells libcurl that the body is complete.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t room = size * count;
    if (t.call.fd < 0) {
        const std::size_t n = std::min(room, t.call.text.size() - t.text_sent);
        std::copy_n(t.call.text.data() + t.text_sent, n, buffer);
        t.text_sent += n;
        return n;
    }
    // Compared in 64 bits so that a large remainder isn't cut short; the result is at most `room`
    // and fits a size_t. The limit also keeps one part from running into the next part's bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, t.read_left));
    if (want == 0) {
        return 0;
    }
    for (;;) {
        // pread takes its own position and leaves the descriptor's alone, so several threads can
        // send different parts of one fd at the same time.
        const ssize_t n = ::pread(t.call.fd, buffer, want, static_cast<off_t>(t.read_offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reaching the end of the file here means it is shorter than the length announced to the
        // gateway. There is no errno for that, so EIO stands for it and the upload is aborted
        // rather than sent short.
        if (n <= 0) {
            t.read_errno = n < 0 ? errno : EIO;
            return CURL_READFUNC_ABORT;
        }
        t.read_offset += static_cast<std::uint64_t>(n);
        t.read_left -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

// Rewinds the body when libcurl must send it again (a redirect, a retried
// connection).
int onSeek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    if (t.call.fd < 0) {
        if (at > t.call.text.size()) {
            return CURL_SEEKFUNC_FAIL;
        }
        t.text_sent = static_cast<std::size_t>(at);
        return CURL_SEEKFUNC_OK;
    }
    // Positions count from the start of this body, not of the file. For a part at offset 100 with
    // length 50, seeking to 10 reads on from 110 with 40 bytes left; seeking to 50 is allowed and
    // leaves none.
    if (at > t.call.length) {
        return CURL_SEEKFUNC_FAIL;
    }
    t.read_offset = t.call.offset + at;
    t.read_left = t.call.length - at;
    return CURL_SEEKFUNC_OK;
}

// The value of the first field with this name, or "" when there is none. Letter case is ignored
// because HTTP field names have none, and HTTP/2 sends them in lower case.
[[nodiscard]] std::string field(const HeaderList& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return {};
}

// Two lower-case digits a byte, high half first: the byte 175 becomes "af". Signature Version 4
// wants lower case, so the digits can't be changed to capitals.
[[nodiscard]] std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

// HMAC-SHA-256 with a key of any length. The init/update/final form is needed for that, as
// libsodium's one-call form takes only keys of a fixed size.
[[nodiscard]] Mac hmac(std::string_view key, std::string_view message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(
        &state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(
        &state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    Mac out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    return out;
}

// The raw bytes as a key for the next hmac. The view points into `mac`, so it must not outlive it;
// PresignedQuery keeps each step in a named variable.
[[nodiscard]] std::string_view asText(const Mac& mac) {
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

// UTC in the basic ISO 8601 form, such as "20260708T093000Z". That is 16 characters, and the
// buffer has one more for the terminating null.
[[nodiscard]] std::string amzDate(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[17];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

// "http://host:port/..." -> "host:port".
[[nodiscard]] std::string hostOf(std::string_view endpoint) {
    if (const std::size_t scheme = endpoint.find("://"); scheme != std::string_view::npos) {
        endpoint.remove_prefix(scheme + 3);
    }
    // The port stays, since the Host field a client sends carries it and the signature covers that
    // field. With no slash left, find gives npos and the whole rest is taken.
    return std::string(endpoint.substr(0, endpoint.find('/')));
}

// Words for an unexpected status, such as "the gateway answered 403 AccessDenied". The code comes
// from the XML body; an answer to HEAD has none, so only the number is left.
[[nodiscard]] std::string describe(const Answer& answer) {
    std::string text = "the gateway answered " + std::to_string(answer.status);
    if (std::optional<std::string> code = ParseErrorCode(answer.body); code && !code->empty()) {
        text += " " + *code;
    }
    return text;
}

// Turns a Call into an HTTP exchange. It holds only a reference to the settings, so it must not
// outlive the Client that made it.
class Requester {
public:
    explicit Requester(const Settings& settings)
        : s_(settings) {}

    // Path-style address: endpoint, bucket, then key. The endpoint must not end in a slash, which
    // Client's constructor sees to. An empty key gives the bucket's own address, as listings and
    // bucket checks need.
    [[nodiscard]] std::string url(const Call& call) const {
        std::string out = s_.endpoint;
        out += '/';
        out += UriEncode(s_.bucket, false);
        if (!call.key.empty()) {
            out += '/';
            out += UriEncode(call.key, true);
        }
        if (!call.query.empty()) {
            out += '?';
            out += CanonicalQuery(call.query);
        }
        return out;
    }

    // One attempt. Fails only when the exchange itself failed or was cut; a 404 or 500 is returned
    // as an Answer with its status.
    [[nodiscard]] Result<Answer> perform(const Call& call) const {
        // The handle is busy until curl_easy_perform returns, so on_head and on_body must not
        // start another request on the same thread: that would reset it in mid-transfer.
        CURL* h = threadHandle();
        if (h == nullptr) {
            return Fail("could not start an HTTP client for the bucket");
        }
        Transfer t{.call = call, .answer = {}};
        t.read_offset = call.offset;
        t.read_left = call.length;
        const std::string target = url(call);
        const std::string sigv4 = "aws:amz:" + s_.region + ":s3";
        const std::string credentials = s_.access_key + ":" + s_.secret_key;
        // Given as a field, this value is what libcurl signs for the body. A text is hashed first;
        // a file is not, as that would mean reading it through once before sending it.
        std::string payload_field = "x-amz-content-sha256: ";
        payload_field += call.fd < 0 && !call.text.empty() ? Sha256Hex(call.text)
                                                           : std::string(kUnsignedPayload);
        // No "Expect:" to turn 100-continue off: libcurl signs the fields it
        // is given, the empty one too, and then sends it not, so the
        // gateway refuses the signature. The gateway answers 100 at once.
        Slist fields(curl_slist_append(nullptr, payload_field.c_str()));
        for (const auto& [name, value] : call.fields) {
            const std::string line = name + ": " + value;
            // The append returns the same head it was given. Without the release, reset would
            // store that pointer and then free the very list it points to.
            fields.reset(curl_slist_append(fields.release(), line.c_str()));
        }
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(h, CURLOPT_USERPWD, credentials.c_str());
        // libcurl copies the string options but not this list, so `fields` has to live until
        // curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
        // Keeps libcurl from using signals for its timeouts, which must not happen in a process
        // with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(
            h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.connect_timeout.count()));
        // No limit is put on the whole transfer, which may be long. It ends only when it stays
        // below one byte a second for the stall timeout, which libcurl takes in seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s_.stall_timeout.count()));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        // PUT and POST count as having a body even when it is empty, as when a bucket is made or a
        // multipart upload is started. They then announce a length of 0.
        const bool has_body =
            call.fd >= 0 || !call.text.empty() || call.method == "PUT" || call.method == "POST";
        if (call.method == "HEAD") {
            // Without this libcurl would wait for the body that Content-Length announces, which an
            // answer to HEAD never sends.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (has_body) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
            const std::uint64_t length = call.fd >= 0 ? call.length : call.text.size();
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        }
        const std::string method(call.method);
        // CURLOPT_UPLOAD already makes the request a PUT, and GET is the default. POST and DELETE
        // only have their method name replaced here.
        if (call.method != "GET" && call.method != "HEAD" && call.method != "PUT") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        const CURLcode done = curl_easy_perform(h);
        if (done == CURLE_OK) {
            // An answer without a body, such as one to HEAD, a 304 or an empty object, never
            // reaches onBody, so its head is told here. If it was told before, tellHead does
            // nothing.
            if (call.stream != nullptr && t.answer.status >= 200 && t.answer.status < 400 &&
                !tellHead(t)) {
                return Fail("the transfer was cut");
            }
            return std::move(t.answer);
        }
        // These reasons come before libcurl's message, which would report a stop made by our own
        // callback as a bucket that can't be reached.
        if (t.cut_by_caller) {
            return Fail("the transfer was cut");
        }
        if (t.too_long) {
            return Fail("the gateway's answer was too long");
        }
        if (t.read_errno != 0) {
            return std::unexpected(Error{.kind = Error::Kind::Other,
                                         .message = "reading the file to send failed",
                                         .os_error = t.read_errno});
        }
        return Fail("the bucket at " + s_.endpoint +
                    " could not be reached: " + curl_easy_strerror(done));
    }

    // `call` until it gets an answer that isn't a server error, at most
    // `attempts` times, a little longer apart each time.
    [[nodiscard]] Result<Answer> retried(const Call& call) const {
        Result<Answer> answer = Fail("no attempt");
        // With three attempts the waits are 200 ms and 400 ms, and none follows the last. A
        // setting of 0 or less still gives one attempt.
        for (int attempt = 1; attempt <= std::max(1, s_.attempts); ++attempt) {
            answer = perform(call);
            if (answer && answer->status < 500) {
                return answer;
            }
            if (attempt < s_.attempts) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
            }
        }
        // The last outcome, which may be an Answer with a 5xx status, so callers still have to
        // check it.
        return answer;
    }

private:
    const Settings& s_;
};

// Narrows a result to one wanted status and puts `what` before the message. The kind and os_error
// of an earlier failure are kept, so a caller can still tell a local read error from a refusal.
[[nodiscard]] Result<Answer> expect(Result<Answer> answer, std::string_view what, int wanted) {
    if (!answer) {
        return std::unexpected(Error{.kind = answer.error().kind,
                                     .message = std::string(what) + ": " + answer.error().message,
                                     .os_error = answer.error().os_error});
    }
    if (answer->status != wanted) {
        return Fail(std::string(what) + ": " + describe(*answer));
    }
    return answer;
}

} // namespace

std::string Sha256Hex(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(
        digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(digest.data(), digest.size());
}

// The query of a presigned GET under Signature Version 4. `path` must be encoded exactly as it
// will stand in the URL, and `host` must be what the client will send, or the gateway computes
// another signature.
std::string PresignedQuery(const PresignInputs& in) {
    // "20260708T093000Z" gives the day "20260708", and with the region "us-east-1" the scope
    // "20260708/us-east-1/s3/aws4_request". The same day has to go into the key derivation below.
    const std::string day = in.amz_date.substr(0, 8);
    const std::string scope = day + "/" + in.region + "/s3/aws4_request";
    const std::string query = CanonicalQuery({
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
        {"X-Amz-Credential", in.access_key + "/" + scope},
        {"X-Amz-Date", in.amz_date},
        {"X-Amz-Expires", std::to_string(in.expires)},
        {"X-Amz-SignedHeaders", "host"},
    });
    // Method, path, query, signed fields, an empty line, the names of those fields, then the
    // payload mark. Each newline counts. As the method is part of it, the link works for GET and
    // not for HEAD.
    const std::string canonical = "GET\n" + in.path + "\n" + query + "\nhost:" + in.host +
                                  "\n\nhost\n" + std::string(kUnsignedPayload);
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
    // Each result is the key of the next step, so the order is fixed: day, region, service, then
    // the closing word. Only the last key signs the text.
    const Mac k_date = hmac("AWS4" + in.secret_key, day);
    const Mac k_region = hmac(asText(k_date), in.region);
    const Mac k_service = hmac(asText(k_region), "s3");
    const Mac k_signing = hmac(asText(k_service), "aws4_request");
    const Mac signature = hmac(asText(k_signing), to_sign);
    // The signature comes last because it can't be part of the query it signs.
    return query + "&X-Amz-Signature=" + hex(signature.data(), signature.size());
}

Client::Client(Settings settings)
    : settings_(std::move(settings)) {
    while (settings_.endpoint.ends_with('/')) {
        settings_.endpoint.pop_back();
    }
}

// Puts the configured prefix before an upload path: "media" and "a/b.mp3" give "media/a/b.mp3".
// The other methods take finished keys and add no prefix, so it must be applied exactly once.
std::string Client::Key(std::string_view upload_path) const {
    if (settings_.prefix.empty()) {
        return std::string(upload_path);
    }
    return settings_.prefix + "/" + std::string(upload_path);
}

// Can be repeated: a bucket this account already owns counts as made, which also covers a retry
// after a first answer that got lost.
Result<void> Client::CreateBucket() const {
    auto answer = Requester(settings_).retried(Call{.method = "PUT"});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->status != 200 && ParseErrorCode(answer->body) != "BucketAlreadyOwnedByYou") {
        return Fail("making the bucket " + settings_.bucket + ": " + describe(*answer));
    }
    return {};
}

// Asks once, without retries. HEAD brings no error document, so the usual refusals are put into
// words here from the status alone.
Result<void> Client::CheckReachable() const {
    auto answer = Requester(settings_).perform(Call{.method = "HEAD"});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->status == 404) {
        return Fail("the bucket " + settings_.bucket + " does not exist at " + settings_.endpoint);
    }
    if (answer->status == 403) {
        return Fail("the bucket " + settings_.bucket + " at " + settings_.endpoint +
                    " refuses these credentials");
    }
    if (answer->status != 200) {
        return Fail("the bucket " + settings_.bucket + " at " + settings_.endpoint + " answered " +
                    std::to_string(answer->status));
    }
    return {};
}

// Proves the right to write and to delete by storing a tiny object and removing it again.
Result<void> Client::CheckWritable() const {
    if (auto reachable = CheckReachable(); !reachable) {
        return reachable;
    }
    std::array<unsigned char, 8> random{};
    randombytes_buf(random.data(), random.size());
    // Eight random bytes give 16 hex digits, so servers that check the same bucket at once don't
    // delete each other's object.
    const std::string key = Key(".echomill-check-" + hex(random.data(), random.size()));
    const Requester requester(settings_);
    auto put = requester.perform(Call{.method = "PUT", .key = key, .text = "writable\n"});
    if (!put || put->status != 200) {
        return Fail("the bucket " + settings_.bucket + " at " + settings_.endpoint +
                    " is not writable: " + (put ? describe(*put) : put.error().message));
    }
    if (auto removed = Delete(key); !removed) {
        return Fail("the bucket " + settings_.bucket + " at " + settings_.endpoint +
                    " does not let this server delete: " + removed.error().message);
    }
    return {};
}

// Stores `size` bytes of `fd` from its beginning, whatever its current position. The descriptor
// stays open and the caller's. It must stay readable throughout, since a retry reads it again.
Result<void> Client::PutFile(const std::string& key,
                             int fd,
                             std::uint64_t size,
                             std::string_view content_type,
                             const HeaderList& fields) const {
    // A file of exactly part_bytes still goes up in one request; one byte more makes it multipart.
    if (size > settings_.part_bytes) {
        return putMultipart(key, fd, size, content_type, fields);
    }
    Call call{.method = "PUT", .key = key, .fields = fields, .fd = fd, .offset = 0, .length = size};
    if (!content_type.empty()) {
        call.fields.emplace_back("Content-Type", std::string(content_type));
    }
    auto answer = expect(Requester(settings_).retried(call), "storing " + key, 200);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

// Starts an upload, sends its parts from several threads, then asks the gateway to join them. The
// object appears under `key` only once the completion succeeds.
Result<void> Client::putMultipart(const std::string& key,
                                  int fd,
                                  std::uint64_t size,
                                  std::string_view content_type,
                                  const HeaderList& fields) const {
    std::optional<std::vector<Part>> parts = PlanParts(size, settings_.part_bytes);
    if (!parts) {
        return Fail("storing " + key + ": the file is too large for a multipart upload");
    }
    const Requester requester(settings_);
    // Content type and other fields belong to the finished object, so they go with the start and
    // not with the parts.
    Call start{.method = "POST", .key = key, .query = {{"uploads", ""}}, .fields = fields};
    if (!content_type.empty()) {
        start.fields.emplace_back("Content-Type", std::string(content_type));
    }
    auto started = expect(requester.retried(start), "starting the upload of " + key, 200);
    if (!started) {
        return std::unexpected(started.error());
    }
    auto upload_id = ParseUploadId(started->body);
    if (!upload_id) {
        return std::unexpected(upload_id.error());
    }

    // The gateway now holds an open upload, so each error return from here on goes through
    // `abort`, or the parts already stored would stay behind.
    PartLedger ledger(parts->size());
    std::mutex ledger_mutex;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::optional<Error> first_failure;
    // Run by each sender. It takes the next part until none are left or a sender has failed; a
    // part already under way elsewhere is still finished.
    auto sendParts = [&] {
        const Requester sender(settings_);
        while (!failed) {
            // The atomic increment gives each index to one sender only. The counter may run past
            // the end, once for each sender, which the check below expects.
            const std::size_t i = next++;
            if (i >= parts->size()) {
                return;
            }
            const Part& part = (*parts)[i];
            Call call{
                .method = "PUT",
                .key = key,
                .query = {{"partNumber", std::to_string(part.number)}, {"uploadId", *upload_id}},
                .fd = fd,
                .offset = part.offset,
                .length = part.length};
            auto sent = expect(sender.retried(call),
                               "storing part " + std::to_string(part.number) + " of " + key,
                               200);
            const std::string etag = sent ? field(sent->fields, "ETag") : std::string();
            // Taken after the part is sent, so the transfers run side by side and only the
            // bookkeeping waits.
            const std::lock_guard lock(ledger_mutex);
            // The completion must list each part's ETag, so a part stored without one is as
            // useless as a failed part. Only the first failure is kept, as the one to report.
            if (!sent || etag.empty()) {
                if (!first_failure) {
                    first_failure = sent
                                        ? Error{.message = "the gateway gave part " +
                                                           std::to_string(part.number) + " no ETag"}
                                        : sent.error();
                }
                failed = true;
                return;
            }
            ledger.Done(part.number, etag);
        }
    };
    {
        std::vector<std::jthread> senders;
        const std::size_t count =
            std::min<std::size_t>(std::max(1U, settings_.parallel_parts), parts->size());
        // Starts at 1 because this thread sends parts too. With parallel_parts at 4 and 3 parts,
        // two threads are started and the caller is the third sender.
        for (std::size_t i = 1; i < count; ++i) {
            senders.emplace_back(sendParts);
        }
        sendParts();
    }
    auto abort = [&](Error why) -> Result<void> {
        (void)Abort(key, *upload_id);
        return std::unexpected(std::move(why));
    };
    if (failed || !ledger.Complete()) {
        return abort(first_failure.value_or(Error{.message = "storing " + key + " failed"}));
    }
    const std::string body = ledger.CompletionBody();
    auto completed = expect(
        requester.retried(
            Call{.method = "POST", .key = key, .query = {{"uploadId", *upload_id}}, .text = body}),
        "completing the upload of " + key,
        200);
    if (!completed) {
        return abort(completed.error());
    }
    // The gateway may fail the completion after answering 200: the failure
    // is then in the body.
    if (std::optional<std::string> code = ParseErrorCode(completed->body)) {
        return abort(Error{.message = "completing the upload of " + key + ": " + *code});
    }
    return {};
}

// The gateway copies within the bucket by itself: the request has an empty body and names its
// source in a field.
Result<void> Client::Copy(const std::string& from, const std::string& to) const {
    Call call{.method = "PUT", .key = to};
    // The source is "/bucket/key", percent-encoded like a URL path, because a field value can't
    // carry arbitrary key bytes.
    std::string source(1, '/');
    source += UriEncode(settings_.bucket, false);
    source += '/';
    source += UriEncode(from, true);
    call.fields.emplace_back("x-amz-copy-source", std::move(source));
    auto copied = expect(Requester(settings_).retried(call), "copying " + from, 200);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    // As with a completed upload, a copy can fail after its 200.
    if (std::optional<std::string> code = ParseErrorCode(copied->body)) {
        return Fail("copying " + from + ": " + *code);
    }
    return {};
}

// The object's full size with at most its first `bytes` bytes, or nullopt when there is no such
// object.
Result<std::optional<std::pair<std::uint64_t, std::string>>>
Client::ReadStart(const std::string& key, std::size_t bytes) const {
    std::uint64_t size = 0;
    std::string start;
    const Stream stream{
        .on_head =
            [&](int status, const HeaderList& fields) {
                // "bytes 0-9/5000" for a part, Content-Length for a whole
                // object shorter than the part asked.
                const std::string range = field(fields, "Content-Range");
                const std::string text = status == 206 && range.find('/') != std::string::npos
                                             ? range.substr(range.find('/') + 1)
                                             : field(fields, "Content-Length");
                // A total the gateway doesn't know is sent as "*", which strtoull reads as 0, the
                // same as a missing field.
                size = text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
                return true;
            },
        .on_body =
            [&](std::string_view body) {
                // Keeps only what is still wanted: with 10 asked and 8 kept, a piece of 5 adds 2.
                // A gateway that ignores the range sends the whole object, and the rest is dropped
                // here.
                start.append(body.substr(0, bytes - std::min(bytes, start.size())));
                return true;
            },
    };
    // The end of a range is inclusive, so 10 bytes are "bytes=0-9". For 0 bytes the first one is
    // asked for all the same, since a range can't be empty, and on_body then drops it.
    const HeaderList asked = {{"Range", "bytes=0-" + std::to_string(bytes == 0 ? 0 : bytes - 1)}};
    auto status = Get(key, asked, stream);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status == 404) {
        return std::nullopt;
    }
    // An empty object has no first byte to ask for.
    if (*status == 416) {
        return std::pair{std::uint64_t{0}, std::string()};
    }
    if (*status != 200 && *status != 206) {
        return Fail("reading the start of " + key + ": the gateway answered " +
                    std::to_string(*status));
    }
    return std::pair{size, std::move(start)};
}

// Size and metadata without the content; nullopt when the object doesn't exist. Fields the gateway
// leaves out come back empty, such as sha256 for an object stored without that metadata.
Result<std::optional<ObjectHead>> Client::Head(const std::string& key) const {
    auto answer = Requester(settings_).retried(Call{.method = "HEAD", .key = key});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->status == 404) {
        return std::nullopt;
    }
    if (answer->status != 200) {
        return Fail("reading " + key + ": " + describe(*answer));
    }
    ObjectHead head{.size = 0,
                    .etag = field(answer->fields, "ETag"),
                    .last_modified = field(answer->fields, "Last-Modified"),
                    .sha256 = field(answer->fields, "x-amz-meta-sha256")};
    const std::string length = field(answer->fields, "Content-Length");
    // In an answer to HEAD this is the object's own size, although no body follows. A missing
    // field gives 0.
    head.size = std::strtoull(length.c_str(), nullptr, 10);
    return head;
}

// Succeeds when the object is already gone, so that a delete can be repeated, or retried after a
// lost answer.
Result<void> Client::Delete(const std::string& key) const {
    auto answer = Requester(settings_).retried(Call{.method = "DELETE", .key = key});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->status != 204 && answer->status != 200 && answer->status != 404) {
        return Fail("deleting " + key + ": " + describe(*answer));
    }
    return {};
}

// One page of keys under the prefix. An empty `continuation` asks for the first page; the token
// from one page asks for the next.
Result<ListedPage> Client::List(const std::string& key_prefix,
                                const std::string& continuation) const {
    Call call{.method = "GET", .query = {{"list-type", "2"}, {"prefix", key_prefix}}};
    if (!continuation.empty()) {
        call.query.emplace_back("continuation-token", continuation);
    }
    auto answer = expect(Requester(settings_).retried(call), "listing the bucket", 200);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return ParseListing(answer->body);
}

// One page of multipart uploads that were started but neither completed nor aborted.
Result<PendingPage> Client::Pending(const std::string& key_prefix,
                                    const std::string& key_marker,
                                    const std::string& upload_id_marker) const {
    Call call{.method = "GET", .query = {{"uploads", ""}, {"prefix", key_prefix}}};
    // Both markers go together. One key can have several open uploads, so the key alone wouldn't
    // say where the last page ended.
    if (!key_marker.empty()) {
        call.query.emplace_back("key-marker", key_marker);
        call.query.emplace_back("upload-id-marker", upload_id_marker);
    }
    auto answer = expect(Requester(settings_).retried(call), "listing unfinished uploads", 200);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return ParsePendingUploads(answer->body);
}

// Drops an unfinished upload and its stored parts. A 404 means it is gone already and counts as
// done.
Result<void> Client::Abort(const std::string& key, const std::string& upload_id) const {
    auto answer = Requester(settings_).retried(
        Call{.method = "DELETE", .key = key, .query = {{"uploadId", upload_id}}});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->status != 204 && answer->status != 200 && answer->status != 404) {
        return Fail("aborting the upload of " + key + ": " + describe(*answer));
    }
    return {};
}

// Streams an object and returns the status, whatever it is, so the caller must check it. The
// stream sees nothing of a status of 400 or above.
Result<int> Client::Get(const std::string& key,
                        const HeaderList& fields,
                        const Stream& stream,
                        bool head_only) const {
    // Sent once, without retries: a second attempt would pass bytes to on_body that the caller has
    // already taken.
    auto answer = Requester(settings_).perform(Call{
        .method = head_only ? "HEAD" : "GET", .key = key, .fields = fields, .stream = &stream});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return answer->status;
}

// A link that lets anyone holding it read the object without credentials until `lifetime` after
// `now` has passed. No request is made, so a link to a missing key is signed just the same.
std::string Client::Presign(const std::string& key,
                            std::chrono::seconds lifetime,
                            std::chrono::system_clock::time_point now) const {
    // The same string goes into the signature and into the URL, so the two can't differ in their
    // encoding.
    std::string path(1, '/');
    path += UriEncode(settings_.bucket, false);
    path += '/';
    path += UriEncode(key, true);
    const std::string query = PresignedQuery(PresignInputs{
        .host = hostOf(settings_.endpoint),
        .path = path,
        .access_key = settings_.access_key,
        .secret_key = settings_.secret_key,
        .region = settings_.region,
        .amz_date = amzDate(now),
        .expires = lifetime.count(),
    });
    return settings_.endpoint + path + "?" + query;
}

} // namespace handler::s3

// libcurl's codes become fetch::Error here and nowhere else.
#include "fetch/client.hpp"

#include "fetch/address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace fetch {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    const Settings* settings = nullptr;
    const Request* request = nullptr;
    const Sink* sink = nullptr;
    CURL* easy = nullptr;
    // The answer's own header lines; a new status line (a redirect, a 100)
    // starts them again.
    std::string content_range;
    std::string etag;
    std::string last_modified;
    std::string content_length;
    bool head_given = false;
    std::uint64_t received = 0;
    // When a byte last arrived: curl's own low-speed check averages over a
    // window, so a burst before a stall would hide the stall for seconds.
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t last_count = 0;
    std::optional<Error> failure; // why a callback stopped the transfer
    // An address refused before connecting; the name may have another that
    // is not, so this is the answer only when no connection was made.
    std::optional<Error> refusal;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->content_range.clear();
        transfer->etag.clear();
        transfer->last_modified.clear();
        transfer->content_length.clear();
    } else if (startsWithNoCase(line, "content-range:")) {
        transfer->content_range = trimmed(line.substr(14));
    } else if (startsWithNoCase(line, "etag:")) {
        transfer->etag = trimmed(line.substr(5));
    } else if (startsWithNoCase(line, "last-modified:")) {
        transfer->last_modified = trimmed(line.substr(14));
    } else if (startsWithNoCase(line, "content-length:")) {
        transfer->content_length = trimmed(line.substr(15));
    }
    return size * count;
}

// "bytes 100-199/1000": the start and the total ("*" leaves it unknown).
void readContentRange(std::string_view range, Head& head) {
    if (!startsWithNoCase(range, "bytes ")) {
        return;
    }
    range.remove_prefix(6);
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
        return;
    }
    if (auto start = number(trimmed(range.substr(0, dash)))) {
        head.offset = *start;
    }
    head.total = number(trimmed(range.substr(slash + 1)));
}

Head headOf(const Transfer& transfer) {
    Head head;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &head.status);
    const char* url = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
        head.url = url;
    }
    const char* type = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        head.content_type = type;
    }
    if (head.status == 206) {
        readContentRange(transfer.content_range, head);
    } else if (!transfer.request->compressed) {
        // A compressed answer's length is not the file's.
        head.total = number(transfer.content_length);
    }
    // A weak tag may not be used for a range; the date may.
    if (!transfer.etag.empty() && !transfer.etag.starts_with("W/")) {
        head.validator = transfer.etag;
    } else {
        head.validator = transfer.last_modified;
    }
    return head;
}

// Hands the head over once: false when the transfer must stop.
bool giveHead(Transfer& transfer) {
    if (transfer.head_given) {
        return true;
    }
    transfer.head_given = true;
    const Head head = headOf(transfer);
    if (head.status < 200 || head.status > 299) {
        transfer.failure =
            Error{Error::Kind::Status, fmt::format("HTTP {}", head.status), head.status};
        return false;
    }
    if (transfer.sink->head && !transfer.sink->head(head)) {
        transfer.failure = Error{Error::Kind::Stopped, "stopped", 0};
        return false;
    }
    return true;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!giveHead(*transfer)) {
        return 0;
    }
    transfer->received += bytes;
    if (transfer->received > transfer->request->max_bytes) {
        transfer->failure =
            Error{Error::Kind::TooLarge,
                  fmt::format("larger than {} MB", transfer->request->max_bytes / 1000000),
                  0};
        return 0;
    }
    if (transfer->sink->data && !transfer->sink->data(std::string_view(data, bytes))) {
        if (!transfer->failure) {
            transfer->failure = Error{Error::Kind::Stopped, "stopped", 0};
        }
        return 0;
    }
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->request->cancelled && transfer->request->cancelled()) {
        transfer->failure = Error{Error::Kind::Stopped, "cancelled", 0};
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != transfer->last_count) {
        transfer->last_count = downloaded;
        transfer->last_progress = now;
    } else if (transfer->head_given &&
               now - transfer->last_progress > transfer->settings->stall_timeout) {
        transfer->failure = Error{
            Error::Kind::Stalled,
            fmt::format("no data arrived for {} s", transfer->settings->stall_timeout.count()),
            0};
        return 1;
    }
    return 0;
}

// Every connection, the first and each redirect's, is to an address judged
// here after the name was resolved, so what is checked is what is reached.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto* socket_address = &address->addr;
    const std::string_view refused = RefusedClass(socket_address);
    const auto& listed = transfer->settings->test_public_addresses;
    const bool listed_public =
        !listed.empty() && std::ranges::find(listed, AddressText(socket_address)) != listed.end();
    if (!refused.empty() && !transfer->settings->allow_private && !listed_public) {
        // "an unspecified address", "a private address".
        const bool vowel = refused.find_first_of("aeiou") == 0;
        transfer->refusal = Error{Error::Kind::Refused,
                                  fmt::format("refused to connect to {}, {} {} address",
                                              AddressText(socket_address),
                                              vowel ? "an" : "a",
                                              refused),
                                  0};
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Error curlError(CURLcode code, const char* detail) {
    const std::string text = *detail != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Error{Error::Kind::Stalled, "no data arrived in time: " + text, 0};
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Error{Error::Kind::Refused, "only http and https addresses are fetched", 0};
    case CURLE_TOO_MANY_REDIRECTS:
        return Error{Error::Kind::Network, "more than 5 redirects", 0};
    case CURLE_FILESIZE_EXCEEDED:
        return Error{Error::Kind::TooLarge, text, 0};
    default:
        return Error{Error::Kind::Network, text, 0};
    }
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void configure(CURL* easy, const Settings& settings, const Request& request, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // Signals are the server's; threads run transfers side by side.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A proxy from the environment would connect where no check looked.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
    // Also for an origin that never sends its head, where no byte is counted.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.extra_ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
    }
    if (request.compressed) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
}

} // namespace

bool WebScheme(std::string_view url) {
    return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

Client::Client(Settings settings)
    : settings_(std::move(settings)) {}

Result<Head> Client::Fetch(const Request& request, const Sink& sink) const {
    if (!WebScheme(request.url)) {
        return std::unexpected(
            Error{Error::Kind::Refused, "only http and https addresses are fetched", 0});
    }
    // At the first transfer, not at start: TLS is set up then, and a server
    // that never fetches never pays its memory.
    globalInit();
    Easy easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(Error{Error::Kind::Network, "the HTTP client could not start", 0});
    }
    Transfer transfer;
    transfer.settings = &settings_;
    transfer.request = &request;
    transfer.sink = &sink;
    transfer.easy = easy.get();
    configure(easy.get(), settings_, request, transfer);
    // A plain Range header rather than curl's resume, which fails on a 200:
    // an origin that sends the whole file again is answered by starting over.
    const std::string range = fmt::format("{}-", request.offset);
    HeaderList headers;
    std::string if_range;
    if (request.offset > 0) {
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.c_str());
        if (!request.if_range.empty()) {
            if_range = "If-Range: " + request.if_range;
            headers.reset(curl_slist_append(nullptr, if_range.c_str()));
            curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
        }
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(easy.get());
    if (transfer.failure) {
        return std::unexpected(*std::move(transfer.failure));
    }
    if (code == CURLE_COULDNT_CONNECT && transfer.refusal) {
        return std::unexpected(*std::move(transfer.refusal));
    }
    if (code != CURLE_OK) {
        return std::unexpected(curlError(code, detail));
    }
    // An empty body gave no piece: the head is handed over now.
    if (!giveHead(transfer)) {
        return std::unexpected(*std::move(transfer.failure));
    }
    return headOf(transfer);
}

Result<std::pair<Head, std::string>> Client::FetchText(const Request& request) const {
    std::string body;
    const Sink sink{.head = {}, .data = [&body](std::string_view piece) {
                        body.append(piece);
                        return true;
                    }};
    Result<Head> head = Fetch(request, sink);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    return std::pair{*std::move(head), std::move(body)};
}

} // namespace fetch

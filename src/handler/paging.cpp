#include "handler/paging.hpp"

#include <algorithm>
#include <limits>

namespace handler {

namespace {

constexpr std::string_view kPageParameter = "page";
// Any page number beyond this is past the end of every show alike, and its
// offset still fits in 64 bits.
constexpr std::int64_t kLargestPage = std::numeric_limits<std::int64_t>::max() / kEpisodesPerPage;

// The decimal digits of `text` as a page number, saturated at kLargestPage;
// 1 for anything else.
std::int64_t pageNumber(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return 1;
    }
    std::int64_t number = 0;
    for (const char c : text) {
        number = std::min(kLargestPage, number * 10 + (c - '0'));
    }
    return std::max<std::int64_t>(number, 1);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendEncoded(std::string& out, std::string_view text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

// `path` with the kept parameters, in their order, then the page number
// (left out for the first page, whose address is the plain one).
std::string pageURL(std::string_view path, const http::FormValues& kept, std::int64_t number) {
    std::string url(path);
    char separator = '?';
    const auto add = [&](std::string_view name, std::string_view value) {
        url.push_back(separator);
        separator = '&';
        appendEncoded(url, name);
        url.push_back('=');
        appendEncoded(url, value);
    };
    for (const auto& [name, value] : kept) {
        add(name, value);
    }
    if (number > 1) {
        add(kPageParameter, std::to_string(number));
    }
    return url;
}

} // namespace

namespace {

// The links of page `paging.Number` among `paging.Pages`.
void addLinks(Paging& paging, std::string_view path, const http::FormValues& kept) {
    // A show without episodes has its one empty page whatever was asked.
    if (paging.Total == 0) {
        paging.Number = 1;
    }
    const std::int64_t n = paging.Number;
    if (n > 1) {
        paging.FirstURL = pageURL(path, kept, 1);
    }
    if (n > 1 && n <= paging.Pages) {
        paging.PreviousURL = pageURL(path, kept, n - 1);
    }
    if (n < paging.Pages) {
        paging.NextURL = pageURL(path, kept, n + 1);
    }
    if (n != paging.Pages) {
        paging.LastURL = pageURL(path, kept, paging.Pages);
    }
}

Paging counted(std::int64_t total, std::int64_t per_page) {
    Paging paging;
    paging.PerPage = per_page;
    paging.Total = std::max<std::int64_t>(total, 0);
    paging.Pages = std::max<std::int64_t>(1, (paging.Total + per_page - 1) / per_page);
    return paging;
}

} // namespace

Paging PagingFor(const http::Request& r,
                 std::string_view path,
                 std::int64_t total,
                 std::initializer_list<std::string_view> dropped) {
    Paging paging = counted(total, kEpisodesPerPage);
    http::FormValues kept;
    bool page_seen = false;
    for (const auto& [name, value] : r.query()) {
        if (name == kPageParameter) {
            // The first one counts, as for every other parameter.
            if (!page_seen) {
                paging.Number = pageNumber(value);
            }
            page_seen = true;
        } else if (std::ranges::find(dropped, name) == dropped.end()) {
            kept.emplace_back(name, value);
        }
    }
    addLinks(paging, path, kept);
    return paging;
}

Paging PagingFor(std::string_view page_parameter,
                 std::string_view path,
                 std::int64_t total,
                 std::int64_t per_page) {
    Paging paging = counted(total, std::max<std::int64_t>(per_page, 1));
    paging.Number = pageNumber(page_parameter);
    addLinks(paging, path, {});
    return paging;
}

} // namespace handler

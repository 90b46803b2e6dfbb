// Pages of a podcast's episodes, 50 at a time, newest first: which page a
// request asks for, and the links from it to the others. The page number is
// the query's "page", so a page keeps its address across reloads and
// bookmarks; every other parameter of the query is carried along.
#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace handler {

inline constexpr std::int64_t kEpisodesPerPage = 50;

struct Paging {
    std::int64_t PerPage = kEpisodesPerPage;
    std::int64_t Number = 1; // the page asked for, from 1
    std::int64_t Pages = 1;  // never 0: a show without episodes has one empty page
    std::int64_t Total = 0;  // episodes of the whole show
    // The other pages, each "" where there is none.
    std::string FirstURL;
    std::string PreviousURL;
    std::string NextURL;
    std::string LastURL;

    // Past the last page of a show that has episodes: nothing to list.
    [[nodiscard]] bool PastTheEnd() const { return Total > 0 && Number > Pages; }

    // The first episode of the page, counted from 0; meaningful unless PastTheEnd.
    [[nodiscard]] std::int64_t Offset() const { return (Number - 1) * PerPage; }

    // Whether the page needs links at all.
    [[nodiscard]] bool Several() const { return Pages > 1 || PastTheEnd(); }
};

// The page of `total` episodes that `r` asks for, with links to the others
// under `path`. A missing, empty, zero, negative or non-numeric "page" asks
// for the first page; a number past the last page, however large, asks for
// a page past the end. The query parameters named in `dropped` are left out
// of the links: one-time messages that must not come back on the next page.
[[nodiscard]] Paging PagingFor(const http::Request& r,
                               std::string_view path,
                               std::int64_t total,
                               std::initializer_list<std::string_view> dropped = {});

// The same for pages that carry nothing in their query but the page number
// (listeners' pages, whose addresses are shared), `per_page` episodes each.
[[nodiscard]] Paging PagingFor(std::string_view page_parameter,
                               std::string_view path,
                               std::int64_t total,
                               std::int64_t per_page);

} // namespace handler

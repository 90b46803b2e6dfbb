// Static files: types, Last-Modified and entity tags, conditional requests,
// byte ranges, directory listings, from the disk or from files held in memory.
#pragma once

#include "http/response.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Serves the file or directory at `file` on disk for the request, as a static
// file server does (the request path decides the directory redirects).
void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& file);

// Serves the regular file `relative` (a clean path: no "." or ".." segment,
// no leading "/") beneath the directory `root`, never following a symbolic
// link and never leaving `root`. A link, a directory or anything missing is
// a 404: a tree of uploads has no listings and no index pages.
void ServeFileBeneath(ResponseWriter& w,
                      const Request& r,
                      const std::filesystem::path& root,
                      std::string_view relative);

// A document made in memory (a feed) with its validators.
struct Representation {
    std::string_view body;
    std::string_view etag;                  // quoted; "" when it has none
    std::optional<std::int64_t> mtime = {}; // seconds, for Last-Modified
};

// Answers with `rep` through the same conditionals, ranges and HEAD handling
// as files. Set Content-Type (and Content-Encoding, Vary, Cache-Control where
// they apply) before.
void ServeRepresentation(ResponseWriter& w, const Request& r, const Representation& rep);

struct MemoryFile {
    std::string path;      // "static/auth.css": the request path without its leading "/"
    std::string_view data; // lives as long as the program
};

// A handler serving `files` by request path, with the same behaviour as ServeFile
// (listings for directories implied by the paths).
[[nodiscard]] Handler MemoryFileServer(std::vector<MemoryFile> files);

// The Content-Type for a file name's extension, or "" when unknown.
[[nodiscard]] std::string TypeByExtension(std::string_view filename);

// The Content-Type sniffed from the first bytes of a file.
[[nodiscard]] std::string DetectContentType(std::string_view head);

} // namespace http

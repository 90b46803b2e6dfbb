// Static files: types, Last-Modified, conditional requests, byte ranges,
// directory listings, from the disk or from files held in memory.
#pragma once

#include "http/response.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Serves the file or directory at `file` on disk for the request, as a static
// file server does (the request path decides the directory redirects).
void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& file);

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

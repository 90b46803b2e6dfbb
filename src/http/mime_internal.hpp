// Pieces of the MIME type lookup that tests reach directly: the reading of
// the operating system's mime.types files.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace http::mime {

// Extension (".mp3", lower case) to Content-Type.
using TypeTable = std::unordered_map<std::string, std::string>;

// Adds the entries of a mime.types text ("type ext ext ..." lines, "#" comments)
// to `table`, keeping entries already there; text/* types without a charset
// get "; charset=utf-8".
void AddMimeTypes(std::string_view text, TypeTable& table);

} // namespace http::mime

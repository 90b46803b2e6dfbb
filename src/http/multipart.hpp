// multipart/form-data: a streaming parser that keeps text fields and small files
// in memory and spools larger files to temporary files, which it removes again.
#pragma once

#include "http/body.hpp"
#include "http/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The parser's own limits. Tests use tiny ones.
struct MultipartLimits {
    std::size_t max_parts = 1000;
    std::size_t max_part_header_bytes = 16 * 1024;
    // All text fields of one form together.
    std::size_t max_text_bytes = 10 * 1024 * 1024;
    // A file part larger than this is spooled to disk even while the memory
    // budget would hold it, so that memory stays flat for any upload.
    std::size_t max_memory_file_part = 1024 * 1024;
    // Where spooled file parts go; empty means $TMPDIR or /tmp.
    std::filesystem::path spool_dir;
};

// One uploaded file of a form. Its bytes are either in memory or in a spooled
// temporary file that the owning MultipartForm removes.
class FormFile {
public:
    FormFile() = default;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;
    FormFile(FormFile&& other) noexcept;
    FormFile& operator=(FormFile&& other) noexcept;
    ~FormFile();

    std::string filename;     // as the client sent it
    std::string content_type; // the part's Content-Type, possibly empty

    [[nodiscard]] std::uint64_t size() const { return size_; }

    [[nodiscard]] bool in_memory() const { return spool_path_.empty(); }

    // The content, when it is held in memory.
    [[nodiscard]] std::string_view memory() const { return memory_; }

    // The spooled temporary file, when it is not in memory.
    [[nodiscard]] const std::filesystem::path& spool_path() const { return spool_path_; }

    // Called after the spooled file was renamed away, so it is not removed.
    void release_spool() { spool_path_.clear(); }

    // Parser side.
    void append_memory(std::string_view bytes);
    void set_spool(std::filesystem::path path, std::uint64_t size);

    void add_size(std::uint64_t n) { size_ += n; }

    std::string take_memory() { return std::move(memory_); }

private:
    void removeSpool() noexcept;

    std::string memory_;
    std::filesystem::path spool_path_;
    std::uint64_t size_ = 0;
};

class MultipartForm {
public:
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, FormFile>> files;

    // The first value of a text field, or nullptr.
    [[nodiscard]] const std::string* value(std::string_view name) const;
    // The first file part of that name that carries a file name, or nullptr.
    [[nodiscard]] FormFile* file(std::string_view name);
};

// The boundary parameter of a multipart/form-data Content-Type.
[[nodiscard]] Result<std::string> MultipartBoundary(std::string_view content_type);

// Incremental parser: feed it the body in pieces of any size, then finish().
class MultipartParser {
public:
    MultipartParser(std::string boundary, std::size_t memory_budget, MultipartLimits limits);
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;
    ~MultipartParser();

    [[nodiscard]] Result<void> feed(std::string_view bytes);
    // Succeeds only after the closing boundary was seen.
    [[nodiscard]] Result<MultipartForm> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the whole body from `body` through a MultipartParser.
[[nodiscard]] Result<MultipartForm> ParseMultipart(BodySource& body,
                                                   std::string_view content_type,
                                                   std::size_t memory_budget,
                                                   const MultipartLimits& limits);

} // namespace http

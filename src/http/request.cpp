#include "http/request.hpp"

#include "http/cookie.hpp"
#include "http/media_type.hpp"

#include <algorithm>
#include <charconv>

namespace http {

namespace {

// A URL-encoded body beyond this is not read as a form at all.
constexpr std::size_t kMaxUrlEncodedBody = 10 * 1024 * 1024;
// The text of a multipart form read on the way to a form value: such forms
// (sign-in, sign-up) take no files, so their file parts are dropped unread.
constexpr std::size_t kMaxTextOnlyForm = 64 * 1024;

class EmptyBody final : public BodySource {
public:
    [[nodiscard]] Result<std::size_t> read(std::span<char>) override { return 0; }
};

// The media type of a Content-Type value, lower-cased, without parameters;
// "" when the value is malformed.
std::string mediaType(std::string_view content_type) {
    auto media = ParseMediaType(content_type);
    return media ? std::move(media->type) : std::string();
}

// Reads the whole body, failing when it is larger than `limit` or cannot be read.
Result<std::string> readAll(BodySource& body, std::size_t limit) {
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
        auto n = body.read(buffer);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            return out;
        }
        if (out.size() + *n > limit) {
            return Fail(ErrorKind::TooLarge, "http: form body too large");
        }
        out.append(buffer, *n);
    }
}

// The Content-Length value, 0 when absent or not a plain number (the
// connection has judged it already; this only looks ahead).
std::uint64_t announcedLength(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool bodyCarriesUrlEncodedForm(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

} // namespace

std::optional<std::string> Request::cookie(std::string_view name) const {
    return FindCookie(headers, name);
}

const FormValues& Request::query() const {
    if (!query_) {
        query_ = ParseUrlEncoded(raw_query);
    }
    return *query_;
}

std::string Request::query_value(std::string_view name) const {
    const std::string* value = FindValue(query(), name);
    return value != nullptr ? *value : std::string();
}

std::string Request::path_value(std::string_view name) const {
    for (const auto& [key, value] : path_values_) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

void Request::set_path_value(std::string name, std::string value) {
    for (auto& [key, existing] : path_values_) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    path_values_.emplace_back(std::move(name), std::move(value));
}

void Request::parseBodyOnce() {
    if (body_parsed_) {
        return;
    }
    body_parsed_ = true;
    std::string type = mediaType(header("Content-Type"));
    if (type == "application/x-www-form-urlencoded") {
        if (!bodyCarriesUrlEncodedForm(method) || body == nullptr) {
            return;
        }
        if (auto text = readAll(*body, kMaxUrlEncodedBody)) {
            body_values_ = ParseUrlEncoded(*text);
        } else {
            form_error_ = text.error();
        }
    } else if (type == "multipart/form-data" && !multipart_ && !multipart_error_) {
        MultipartLimits text_only = multipart_limits;
        text_only.keep_files = false;
        text_only.max_text_bytes = std::min(text_only.max_text_bytes, kMaxTextOnlyForm);
        (void)parseMultipartWith(0, text_only);
    }
    if (multipart_error_) {
        form_error_ = multipart_error_;
    }
}

Result<void> Request::parse_form() {
    parseBodyOnce();
    if (form_error_) {
        return std::unexpected(*form_error_);
    }
    return {};
}

std::string Request::form_value(std::string_view name) {
    parseBodyOnce();
    if (const std::string* value = FindValue(body_values_, name)) {
        return *value;
    }
    if (multipart_) {
        if (const std::string* value = multipart_->value(name)) {
            return *value;
        }
    }
    return query_value(name);
}

FormValues Request::form_values() {
    parseBodyOnce();
    FormValues values = body_values_;
    if (multipart_) {
        values.insert(values.end(), multipart_->values.begin(), multipart_->values.end());
    }
    return values;
}

Result<MultipartForm*> Request::parse_multipart(std::size_t budget) {
    const MultipartLimits& limits = multipart_limits;
    // A body announced larger than the form takes, or than the spool's disk
    // can hold beside its kept room, is refused before a byte of it is read
    // (or, with "Expect: 100-continue", sent).
    if (!multipart_ && !multipart_error_) {
        multipart_error_ = announcedRefusal(announcedLength(header("Content-Length")), budget);
    }
    return parseMultipartWith(budget, limits);
}

std::optional<Error> Request::announcedRefusal(std::uint64_t length, std::size_t budget) const {
    const MultipartLimits& limits = multipart_limits;
    const std::uint64_t files = MultipartFilesAtLeast(length, limits);
    if (length > limits.max_body_bytes || files > limits.max_file_bytes) {
        return Error{"multipart: body larger than the form accepts", ErrorKind::TooLarge};
    }
    // What the memory budget may hold never reaches the spool.
    const std::uint64_t spooled = files > budget ? files - budget : 0;
    if (spooled > 0 && limits.keep_files) {
        if (auto room = SpoolRoom(limits); room && spooled > *room) {
            return Error{"multipart: body larger than the spool's disk can hold",
                         ErrorKind::NoSpace};
        }
    }
    return std::nullopt;
}

Result<MultipartForm*> Request::parseMultipartWith(std::size_t memory_budget,
                                                   const MultipartLimits& limits) {
    if (multipart_) {
        return &*multipart_;
    }
    if (multipart_error_) {
        return std::unexpected(*multipart_error_);
    }
    EmptyBody empty;
    BodySource& source = body != nullptr ? *body : empty;
    auto form = ParseMultipart(source, header("Content-Type"), memory_budget, limits);
    if (!form) {
        multipart_error_ = form.error();
        return std::unexpected(form.error());
    }
    multipart_.emplace(std::move(*form));
    return &*multipart_;
}

Result<FormFile*> Request::form_file(std::string_view name) {
    if (multipart_error_) {
        return std::unexpected(*multipart_error_);
    }
    if (!multipart_) {
        return Fail("http: the form was not parsed with a budget for files");
    }
    FormFile* file = multipart_->file(name);
    if (file == nullptr) {
        return Fail(ErrorKind::NoFile, "http: no such file");
    }
    return file;
}

} // namespace http

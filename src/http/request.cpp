#include "http/request.hpp"

#include "http/cookie.hpp"
#include "http/media_type.hpp"

namespace http {

namespace {

// The memory budget of a multipart form parsed on the way to a form value.
constexpr std::size_t kDefaultMultipartMemory = 32 * 1024 * 1024;
// A URL-encoded body beyond this is not read as a form at all.
constexpr std::size_t kMaxUrlEncodedBody = 10 * 1024 * 1024;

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

// Reads the whole body, or gives nullopt when it is larger than `limit` or
// cannot be read.
std::optional<std::string> readAll(BodySource& body, std::size_t limit) {
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
        auto n = body.read(buffer);
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            return out;
        }
        if (out.size() + *n > limit) {
            return std::nullopt;
        }
        out.append(buffer, *n);
    }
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
        }
    } else if (type == "multipart/form-data") {
        // A broken form leaves only the query to look in; the handler that
        // needs the form's files sees the error from parse_multipart itself.
        (void)parse_multipart(kDefaultMultipartMemory);
    }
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

Result<MultipartForm*> Request::parse_multipart(std::size_t memory_budget) {
    if (multipart_) {
        return &*multipart_;
    }
    if (multipart_error_) {
        return std::unexpected(*multipart_error_);
    }
    EmptyBody empty;
    BodySource& source = body != nullptr ? *body : empty;
    auto form = ParseMultipart(source, header("Content-Type"), memory_budget, multipart_limits);
    if (!form) {
        multipart_error_ = form.error();
        return std::unexpected(form.error());
    }
    multipart_.emplace(std::move(*form));
    return &*multipart_;
}

Result<FormFile*> Request::form_file(std::string_view name) {
    if (!multipart_ && !multipart_error_) {
        (void)parse_multipart(kDefaultMultipartMemory);
    }
    FormFile* file = multipart_ ? multipart_->file(name) : nullptr;
    if (file == nullptr) {
        return Fail("http: no such file");
    }
    return file;
}

} // namespace http

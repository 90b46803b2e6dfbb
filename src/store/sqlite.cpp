#include "store/sqlite.hpp"

#include "store/time_text.hpp"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace store {

namespace {

// unix_time_of(value): the Unix seconds of a stored time, read as the store
// reads it (the text forms, or Unix seconds), so SQL can compare instants
// that texts written in different offsets can't. A value the store can't
// read answers the earliest time, keeping its row in every result, where
// reading the row reports it as the store always has.
void unixTimeOf(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
    constexpr sqlite3_int64 kUnreadable = LLONG_MIN;
    sqlite3_value* value = values[0];
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        sqlite3_result_int64(context, sqlite3_value_int64(value));
        return;
    case SQLITE_TEXT: {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
        const std::optional<Time> time = ParseTimeText(text);
        sqlite3_result_int64(context, time ? time->seconds : kUnreadable);
        return;
    }
    default:
        sqlite3_result_int64(context, kUnreadable);
        return;
    }
}

// Codes that say the file is held or out of reach rather than the request wrong.
bool unavailable(int code) {
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
        return true;
    default:
        return false;
    }
}

// The one place where SQLite's result codes become our errors. The connection's own
// message says more ("UNIQUE constraint failed: users.email") than the code's generic text.
Error engineError(sqlite3* db, int code) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    Error::Kind kind = Error::Kind::Engine;
    if ((code & 0xff) == SQLITE_FULL) {
        kind = Error::Kind::NoSpace;
    } else if (unavailable(code)) {
        kind = Error::Kind::Unavailable;
    } else if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY ||
               extended == SQLITE_CONSTRAINT_TRIGGER) {
        kind = Error::Kind::Duplicate;
    }
    return Error{kind, message != nullptr ? message : "unknown database error"};
}

Result<void> check(sqlite3* db, int code) {
    if (code != SQLITE_OK) {
        return std::unexpected(engineError(db, code));
    }
    return {};
}

} // namespace

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* statement)
    : db_(db)
    , statement_(statement) {}

Result<void> Statement::BindText(int index, std::string_view value) {
    // A null data pointer would bind SQL NULL; an empty view must stay the empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    return check(db_,
                 sqlite3_bind_text64(
                     statement_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::BindInt64(int index, std::int64_t value) {
    return check(db_, sqlite3_bind_int64(statement_.get(), index, value));
}

Result<void> Statement::BindNull(int index) {
    return check(db_, sqlite3_bind_null(statement_.get(), index));
}

Result<bool> Statement::Step() {
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(engineError(db_, code));
}

void Statement::Reset() {
    // The code repeats the last Step's failure, which that Step already reported.
    static_cast<void>(sqlite3_reset(statement_.get()));
}

void Statement::ClearBindings() {
    static_cast<void>(sqlite3_clear_bindings(statement_.get()));
}

CachedStatement::~CachedStatement() {
    if (statement_ != nullptr) {
        statement_->Reset();
        statement_->ClearBindings();
    }
}

std::string Statement::ColumnText(int column) const {
    // The text pointer must be taken before the byte count, which it may change.
    const unsigned char* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr || size <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t Statement::ColumnInt64(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

ColumnType Statement::ColumnKind(int column) const {
    switch (sqlite3_column_type(statement_.get(), column)) {
    case SQLITE_INTEGER:
        return ColumnType::Integer;
    case SQLITE_FLOAT:
        return ColumnType::Float;
    case SQLITE_TEXT:
        return ColumnType::Text;
    case SQLITE_BLOB:
        return ColumnType::Blob;
    default:
        return ColumnType::Null;
    }
}

std::string_view Statement::ColumnDeclType(int column) const {
    const char* declared = sqlite3_column_decltype(statement_.get(), column);
    return declared != nullptr ? std::string_view(declared) : std::string_view();
}

std::string_view Statement::ColumnName(int column) const {
    const char* name = sqlite3_column_name(statement_.get(), column);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

void Database::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Database::Database(sqlite3* db)
    : handle_(db) {}

DatabaseHeader::DatabaseHeader(const std::string& path)
    : fd_(path.empty() || path == ":memory:"
              ? -1
              : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}

DatabaseHeader::~DatabaseHeader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::uint32_t> DatabaseHeader::ChangeCounter() const {
    // The header's first 100 bytes: the magic text, at 18 and 19 the file
    // format versions (1: rollback journal, 2: write-ahead log, whose commits
    // leave the counter alone), at 24 the change counter, big-endian.
    constexpr std::string_view kMagic{"SQLite format 3\0", 16};
    std::array<unsigned char, 100> header{};
    if (fd_ < 0 ||
        ::pread(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        return std::nullopt;
    }
    if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0 || header[18] != 1 ||
        header[19] != 1) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(header[24]) << 24 |
           static_cast<std::uint32_t>(header[25]) << 16 |
           static_cast<std::uint32_t>(header[26]) << 8 | static_cast<std::uint32_t>(header[27]);
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                 std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    // The store serialises every call with its own mutex, so SQLite's per-connection
    // mutex would only add a second lock around the same work.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite hands back a handle even when opening fails; it carries the message.
    std::unique_ptr<Database> db(new Database(raw));
    if (code != SQLITE_OK) {
        return std::unexpected(engineError(raw, code));
    }
    if (int set = sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
        set != SQLITE_OK) {
        return std::unexpected(engineError(raw, set));
    }
    if (int added = sqlite3_create_function_v2(raw,
                                               "unix_time_of",
                                               1,
                                               SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                               nullptr,
                                               &unixTimeOf,
                                               nullptr,
                                               nullptr,
                                               nullptr);
        added != SQLITE_OK) {
        return std::unexpected(engineError(raw, added));
    }
    return db;
}

Result<void> Database::Exec(const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) {
        return {};
    }
    Error error = engineError(handle_.get(), code);
    if (message != nullptr) {
        error.message = message;
        sqlite3_free(message);
    }
    return std::unexpected(std::move(error));
}

Result<Statement> Database::Prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(engineError(nullptr, SQLITE_TOOBIG));
    }
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(handle_.get(), raw);
    if (code != SQLITE_OK) {
        return std::unexpected(engineError(handle_.get(), code));
    }
    if (raw == nullptr) {
        return std::unexpected(Error{Error::Kind::Engine, "empty SQL statement"});
    }
    return statement;
}

Result<CachedStatement> Database::Cached(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        Result<Statement> prepared = Prepare(sql);
        if (!prepared) {
            return std::unexpected(std::move(prepared.error()));
        }
        found = cache_.emplace(std::string(sql), std::move(*prepared)).first;
    }
    return CachedStatement(found->second);
}

std::vector<std::string> Database::CachedSql() const {
    std::vector<std::string> sql;
    sql.reserve(cache_.size());
    for (const auto& [text, statement] : cache_) {
        sql.push_back(text);
    }
    return sql;
}

std::int64_t Database::Changes() const {
    return sqlite3_changes64(handle_.get());
}

std::int64_t Database::LastInsertRowid() const {
    return sqlite3_last_insert_rowid(handle_.get());
}

Result<std::uint32_t> Database::FileDataVersion() {
    unsigned int version = 0;
    const int code =
        sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (code != SQLITE_OK) {
        return std::unexpected(engineError(handle_.get(), code));
    }
    return version;
}

Result<void> Database::Close() {
    // A prepared statement would keep the connection from closing.
    cache_.clear();
    const int code = sqlite3_close(handle_.get());
    if (code != SQLITE_OK) {
        return std::unexpected(engineError(handle_.get(), code));
    }
    // Closed already: release without handing it to the deleter a second time.
    static_cast<void>(handle_.release());
    return {};
}

} // namespace store

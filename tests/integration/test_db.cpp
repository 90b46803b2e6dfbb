// Rows written and read behind the server's back, with the SQLite C API.
#include "test_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace itest {

namespace {

// Finalizes a statement on every way out of a function. SQLite refuses to close a connection that
// still has unfinalized statements, so they must go before the TestDb does.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Reports a failure to the running test and returns null, so callers check the result before they
// bind or step. The length is passed along because a string_view need not end in a NUL.
Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (db == nullptr ||
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
            SQLITE_OK) {
        ADD_FAILURE() << "prepare " << sql << ": " << (db ? sqlite3_errmsg(db) : "no database");
    }
    return Statement(statement);
}

// SQLite numbers parameters from 1. insert_episode passes 2 for `first` because its user id takes
// the first place, so its title lands in parameter 2 and its date in parameter 6.
void bindTexts(sqlite3_stmt* statement, const std::vector<std::string_view>& texts, int first = 1) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so it need not outlive the call.
        sqlite3_bind_text(statement,
                          first + static_cast<int>(i),
                          texts[i].data(),
                          static_cast<int>(texts[i].size()),
                          SQLITE_TRANSIENT);
    }
}

} // namespace

TestDb::TestDb(const std::filesystem::path& path) {
    // The server created the file and the tables; a missing file is a failure here.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << path << ": " << (db_ ? sqlite3_errmsg(db_) : "out of memory");
        // SQLite usually hands back a handle even when opening fails, and it must be closed too.
        // The null left behind makes later calls report "no database" instead of using a dead
        // handle.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // Waits up to five seconds for a lock the server holds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
}

TestDb::~TestDb() {
    // Closing a null handle does nothing, so a failed open needs no check here.
    sqlite3_close(db_);
}

// Returns the new row's id, or 0 after failing the test. The bound texts must stay in the order of
// the column list.
std::int64_t TestDb::insert_user(const UserRow& row) {
    Statement statement =
        prepare(db_,
                "INSERT INTO users (email, password_hash, podcast_title, podcast_slug, "
                "podcast_image, podcast_author) VALUES (?, ?, ?, ?, ?, ?)");
    if (!statement) {
        return 0;
    }
    bindTexts(statement.get(),
              {row.email,
               row.password_hash,
               row.podcast_title,
               row.podcast_slug,
               row.podcast_image,
               row.podcast_author});
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        ADD_FAILURE() << "insert user " << row.email << ": " << sqlite3_errmsg(db_);
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

// Works as insert_user does. Columns outside the list get the table's defaults, so a test that
// needs them set runs its own UPDATE.
std::int64_t TestDb::insert_episode(const EpisodeRow& row) {
    Statement statement = prepare(db_,
                                  "INSERT INTO episodes (user_id, title, description, audio_path, "
                                  "image_path, published_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!statement) {
        return 0;
    }
    sqlite3_bind_int64(statement.get(), 1, row.user_id);
    bindTexts(statement.get(),
              {row.title, row.description, row.audio_path, row.image_path, row.published_at},
              2);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        ADD_FAILURE() << "insert episode " << row.title << ": " << sqlite3_errmsg(db_);
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

void TestDb::exec(std::string_view sql) {
    char* message = nullptr;
    // The copy into a std::string supplies the terminating NUL that sqlite3_exec needs.
    if (db_ == nullptr ||
        sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << "exec " << sql << ": " << (message ? message : "no database");
    }
    // SQLite allocated the message, so SQLite frees it; freeing null is harmless.
    sqlite3_free(message);
}

// Unlike exec, an error does not fail the test but is returned, for statements a test expects to
// be turned down. Without a database the answer is also non-empty, so it can't pass for success.
std::string TestDb::refusal(std::string_view sql) {
    char* message = nullptr;
    std::string refused;
    if (db_ == nullptr) {
        refused = "no database";
    } else if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) !=
               SQLITE_OK) {
        refused = message != nullptr ? message : "refused";
    }
    sqlite3_free(message);
    return refused;
}

std::vector<std::vector<std::string>> TestDb::rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    Statement statement = prepare(db_, sql);
    if (!statement) {
        return out;
    }
    int step = 0;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
            const auto* text = sqlite3_column_text(statement.get(), i);
            // The size is asked for after the text, because fetching the text may convert the
            // value and change its length.
            const int size = sqlite3_column_bytes(statement.get(), i);
            row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), size) : "");
        }
        out.push_back(std::move(row));
    }
    // The loop also ends on an error; the rows read until then are still returned, but the test
    // fails.
    if (step != SQLITE_DONE) {
        ADD_FAILURE() << "query " << sql << ": " << sqlite3_errmsg(db_);
    }
    return out;
}

// Runs the query to its end through rows. Nothing comes back when there is no row or the query
// could not be prepared, while a NULL comes back as an empty string.
std::optional<std::string> TestDb::scalar(std::string_view sql) {
    auto all = rows(sql);
    if (all.empty() || all.front().empty()) {
        return std::nullopt;
    }
    return all.front().front();
}

} // namespace itest

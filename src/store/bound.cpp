/*
 * Readies one statement for the store: takes the connection's cached one for `sql`, binds each
 * parameter by the type its variant holds, and returns it not yet stepped, or the first error.
 */
#include "store/bound.hpp"

#include <utility>

namespace store {

Result<CachedStatement>
Bound(Database* db, std::string_view sql, std::initializer_list<Param> params) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "the database is closed"});
    }
    Result<CachedStatement> statement = db->Cached(sql);
    if (!statement) {
        return statement;
    }
    int index = 0;
    for (const Param& param : params) {
        ++index;
        Statement& s = statement->get();
        Result<void> done = std::holds_alternative<std::int64_t>(param)
                                ? s.BindInt64(index, std::get<std::int64_t>(param))
                                : s.BindText(index, std::get<std::string_view>(param));
        if (!done) {
            // Returning here keeps a statement with only some of its parameters bound from being
            // stepped.
            return std::unexpected(std::move(done.error()));
        }
    }
    return statement;
}

} // namespace store

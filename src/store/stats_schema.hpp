// The tables of download statistics: counts only, by UTC day ("2026-12-21").
// No address or listener identity has a column to go into. They live in a
// database file of their own beside the main one (StatisticsPath), so that
// counting downloads moves nothing readers of the main file watch.
#pragma once

namespace store {

// The statistics file's upgrade steps, in the order of its own user_version;
// {0} names the schema they run in: "stats" where the main connection
// attaches the file, "main" on a connection of its own, and the main file
// itself for databases older than the split (its upgrade step 2).
inline constexpr const char* kStatisticsSteps[] = {
    "CREATE TABLE IF NOT EXISTS {0}.episode_downloads (\n"
    "    episode_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    user_id INTEGER NOT NULL,\n"
    "    downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    early_downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    bot_hits INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (episode_id, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS {0}.episode_downloads_by_user ON episode_downloads (user_id, "
    "day);\n"
    "CREATE TABLE IF NOT EXISTS {0}.podcast_listeners (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    listeners INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (user_id, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS {0}.podcast_apps (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    app TEXT NOT NULL,\n"
    "    downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (user_id, day, app)\n"
    ") WITHOUT ROWID;",
};

} // namespace store

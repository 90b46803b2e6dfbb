// The tables of download statistics: counts only, by UTC day ("2026-12-21").
// No address or listener identity has a column to go into.
#pragma once

namespace store {

inline constexpr const char* kStatisticsSchema =
    "CREATE TABLE IF NOT EXISTS episode_downloads (\n"
    "    episode_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    user_id INTEGER NOT NULL,\n"
    "    downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    early_downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    bot_hits INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (episode_id, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS episode_downloads_by_user ON episode_downloads (user_id, day);\n"
    "CREATE TABLE IF NOT EXISTS podcast_listeners (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    listeners INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (user_id, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS podcast_apps (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    app TEXT NOT NULL,\n"
    "    downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (user_id, day, app)\n"
    ") WITHOUT ROWID;";

} // namespace store

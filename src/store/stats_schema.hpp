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
    // The show's daily totals, so its 90 days are 90 rows to read, not every
    // episode's. Triggers keep them in step with episode_downloads inside the
    // writing statement, whoever writes (this server, the sqlite3 shell, a
    // restore). Each change comes as a difference through the view
    // show_download_changes, whose one trigger applies it by the primary
    // key: a row's counts join its key when it is written and leave it when
    // it is deleted, and an update that moves it to another show or day does
    // both, so its counts move with it. episode_days counts the rows a total
    // is made of, so a day goes when its last row does, as from a GROUP BY.
    // A tool that overwrites a row with INSERT OR REPLACE must turn on
    // PRAGMA recursive_triggers: without it SQLite drops the old row without
    // its delete trigger, and its counts would stay in the totals.
    "CREATE TABLE IF NOT EXISTS {0}.show_downloads (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    day TEXT NOT NULL,\n"
    "    downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    early_downloads INTEGER NOT NULL DEFAULT 0,\n"
    "    bot_hits INTEGER NOT NULL DEFAULT 0,\n"
    "    episode_days INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (user_id, day)\n"
    ") WITHOUT ROWID;\n"
    "DELETE FROM {0}.show_downloads;\n"
    "INSERT INTO {0}.show_downloads (user_id, day, downloads, early_downloads, bot_hits, "
    "episode_days)\n"
    "SELECT user_id, day, SUM(downloads), SUM(early_downloads), SUM(bot_hits), COUNT(*)\n"
    "FROM {0}.episode_downloads GROUP BY user_id, day;\n"
    "CREATE VIEW IF NOT EXISTS {0}.show_download_changes AS SELECT NULL AS user_id, NULL AS day, "
    "NULL AS downloads, NULL AS early_downloads, NULL AS bot_hits, NULL AS episode_days WHERE 0;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.show_downloads_changed INSTEAD OF INSERT ON "
    "show_download_changes BEGIN\n"
    "    INSERT INTO show_downloads (user_id, day, downloads, early_downloads, bot_hits, "
    "episode_days)\n"
    "    VALUES (NEW.user_id, NEW.day, NEW.downloads, NEW.early_downloads, NEW.bot_hits, "
    "NEW.episode_days)\n"
    "    ON CONFLICT (user_id, day) DO UPDATE SET downloads = downloads + excluded.downloads,\n"
    "        early_downloads = early_downloads + excluded.early_downloads,\n"
    "        bot_hits = bot_hits + excluded.bot_hits,\n"
    "        episode_days = episode_days + excluded.episode_days;\n"
    "    DELETE FROM show_downloads WHERE user_id = NEW.user_id AND day = NEW.day\n"
    "        AND episode_days <= 0;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episode_downloads_inserted AFTER INSERT ON "
    "episode_downloads BEGIN\n"
    "    INSERT INTO show_download_changes VALUES (NEW.user_id, NEW.day, NEW.downloads, "
    "NEW.early_downloads, NEW.bot_hits, 1);\n"
    "END;\n"
    // A row that keeps its show and day (every count the server adds) moves
    // its total by the difference alone.
    "CREATE TRIGGER IF NOT EXISTS {0}.episode_downloads_updated AFTER UPDATE ON "
    "episode_downloads\n"
    "WHEN NEW.user_id IS OLD.user_id AND NEW.day IS OLD.day BEGIN\n"
    "    INSERT INTO show_download_changes VALUES (NEW.user_id, NEW.day, NEW.downloads - "
    "OLD.downloads, NEW.early_downloads - OLD.early_downloads, NEW.bot_hits - OLD.bot_hits, 0);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episode_downloads_moved AFTER UPDATE ON "
    "episode_downloads\n"
    "WHEN NEW.user_id IS NOT OLD.user_id OR NEW.day IS NOT OLD.day BEGIN\n"
    "    INSERT INTO show_download_changes VALUES (OLD.user_id, OLD.day, -OLD.downloads, "
    "-OLD.early_downloads, -OLD.bot_hits, -1);\n"
    "    INSERT INTO show_download_changes VALUES (NEW.user_id, NEW.day, NEW.downloads, "
    "NEW.early_downloads, NEW.bot_hits, 1);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episode_downloads_deleted AFTER DELETE ON "
    "episode_downloads BEGIN\n"
    "    INSERT INTO show_download_changes VALUES (OLD.user_id, OLD.day, -OLD.downloads, "
    "-OLD.early_downloads, -OLD.bot_hits, -1);\n"
    "END;",
};

} // namespace store

// The slugs a podcast has ever been published under, each held by its
// account for as long as the account exists (and by no account once it is
// deleted): its old feed addresses lead to the current one, and no other
// account can take them.
#pragma once

namespace store {

// One upgrade step of the main file; {0} names its schema. The holds are
// kept by triggers, so a write by any program (the sqlite3 shell, another
// tool) holds the slug it sets and can't take one held by another account;
// a trigger's refusal reads "slug already taken". The slugs in use when the
// step runs are held by the account the feed serves them for (of two rows
// that share one, the first, as the feed lookup finds it).
inline constexpr const char* kSlugHolds =
    "CREATE TABLE IF NOT EXISTS {0}.podcast_slugs (\n"
    "    slug TEXT NOT NULL PRIMARY KEY,\n"
    "    user_id INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS {0}.podcast_slugs_by_user ON podcast_slugs (user_id);\n"
    "INSERT OR IGNORE INTO {0}.podcast_slugs (slug, user_id)\n"
    "    SELECT podcast_slug, min(id) FROM {0}.users WHERE podcast_slug != ''\n"
    "    GROUP BY podcast_slug;\n"
    // A new row has no hold of its own yet: any hold is another account's.
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_refused_on_insert BEFORE INSERT ON users\n"
    "WHEN NEW.podcast_slug != '' AND EXISTS (SELECT 1 FROM podcast_slugs\n"
    "    WHERE slug = NEW.podcast_slug AND user_id IS NOT NEW.id) BEGIN\n"
    "    SELECT RAISE(ABORT, 'slug already taken');\n"
    "END;\n"
    // Only a change is refused: two rows that already shared a slug before
    // it was held can still be saved unchanged.
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_refused_on_update BEFORE UPDATE OF podcast_slug ON "
    "users\n"
    "WHEN NEW.podcast_slug != '' AND NEW.podcast_slug IS NOT OLD.podcast_slug\n"
    "AND EXISTS (SELECT 1 FROM podcast_slugs WHERE slug = NEW.podcast_slug\n"
    "    AND user_id NOT IN (OLD.id, NEW.id)) BEGIN\n"
    "    SELECT RAISE(ABORT, 'slug already taken');\n"
    "END;\n"
    // Inserted only where no hold exists, never by conflict resolution: the
    // writing statement's own OR clause (OR REPLACE, OR ABORT) would
    // otherwise decide what happens to an existing hold.
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_held_on_insert AFTER INSERT ON users\n"
    "WHEN NEW.podcast_slug != '' BEGIN\n"
    "    INSERT INTO podcast_slugs (slug, user_id) SELECT NEW.podcast_slug, NEW.id\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM podcast_slugs WHERE slug = NEW.podcast_slug);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_held_on_update AFTER UPDATE OF podcast_slug ON users\n"
    "WHEN NEW.podcast_slug != '' BEGIN\n"
    "    INSERT INTO podcast_slugs (slug, user_id) SELECT NEW.podcast_slug, NEW.id\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM podcast_slugs WHERE slug = NEW.podcast_slug);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_holds_follow_id AFTER UPDATE OF id ON users\n"
    "WHEN OLD.id IS NOT NEW.id BEGIN\n"
    "    UPDATE podcast_slugs SET user_id = NEW.id WHERE user_id = OLD.id;\n"
    "END;\n"
    // A deleted account's holds stay, by account 0 (no row has that id):
    // its subscribers' apps are told the show is gone, and no other
    // account's episodes reach them under its slugs.
    "CREATE TRIGGER IF NOT EXISTS {0}.slug_holds_retired AFTER DELETE ON users BEGIN\n"
    "    UPDATE podcast_slugs SET user_id = 0 WHERE user_id = OLD.id;\n"
    "END;";

} // namespace store

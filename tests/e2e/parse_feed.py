"""Reads one podcast feed with Debian's feedparser and podcastparser, each
fetching the address itself as a podcast app would, and prints what each
understood as one JSON object, so the test can compare it with the uploads.

Usage: /usr/bin/python3 parse_feed.py FEED_URL
Debian installs both libraries for its own interpreter only, hence the path.
"""

import calendar
import json
import sys
import urllib.request

import feedparser
import podcastparser


def with_feedparser(url):
    parsed = feedparser.parse(url)
    feed = parsed.feed
    episodes = []
    for entry in parsed.entries:
        enclosure = entry.enclosures[0] if entry.get("enclosures") else {}
        published = entry.get("published_parsed")
        episodes.append(
            {
                "title": entry.get("title"),
                "description": entry.get("summary"),
                "enclosure_url": enclosure.get("href"),
                "enclosure_type": enclosure.get("type"),
                "published": calendar.timegm(published) if published else None,
                "guid": entry.get("id"),
                "image": entry.get("image", {}).get("href"),
                "enclosure_length": enclosure.get("length"),
                "duration": entry.get("itunes_duration"),
                "episode": entry.get("itunes_episode"),
                "season": entry.get("itunes_season"),
                "episode_type": entry.get("itunes_episodetype"),
                "explicit": entry.get("itunes_explicit"),
            }
        )
    return {
        "status": parsed.get("status"),
        "bozo": bool(parsed.bozo),
        "bozo_exception": repr(parsed.get("bozo_exception")) if parsed.bozo else None,
        "version": parsed.get("version"),
        "title": feed.get("title"),
        "link": feed.get("link"),
        "author": feed.get("author"),
        "language": feed.get("language"),
        "image": feed.get("image", {}).get("href"),
        "description": feed.get("subtitle"),
        "categories": [tag.get("term") for tag in feed.get("tags", [])],
        "explicit": feed.get("itunes_explicit"),
        "owner_email": feed.get("publisher_detail", {}).get("email"),
        "copyright": feed.get("rights"),
        "episodes": episodes,
    }


def with_podcastparser(url):
    with urllib.request.urlopen(url, timeout=10) as stream:
        parsed = podcastparser.parse(url, stream)
    episodes = []
    for episode in parsed.get("episodes", []):
        enclosure = episode["enclosures"][0] if episode.get("enclosures") else {}
        episodes.append(
            {
                "title": episode.get("title"),
                "description": episode.get("description"),
                "enclosure_url": enclosure.get("url"),
                "enclosure_type": enclosure.get("mime_type"),
                "published": episode.get("published"),
                "guid": episode.get("guid"),
                "image": episode.get("episode_art_url"),
                "enclosure_length": enclosure.get("file_size"),
                "duration": episode.get("total_time"),
                "explicit": episode.get("explicit"),
            }
        )
    return {
        "title": parsed.get("title"),
        "link": parsed.get("link"),
        "author": parsed.get("itunes_author"),
        "image": parsed.get("cover_url"),
        "description": parsed.get("description"),
        "categories": parsed.get("itunes_categories"),
        "explicit": parsed.get("explicit"),
        "owner_email": (parsed.get("itunes_owner") or {}).get("email"),
        "type": parsed.get("type"),
        "episodes": episodes,
    }


def main():
    url = sys.argv[1]
    result = {}
    for name, parse in (("feedparser", with_feedparser), ("podcastparser", with_podcastparser)):
        try:
            result[name] = parse(url)
        except Exception as error:  # the test reports whatever a parser raised
            result[name] = {"error": repr(error)}
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()

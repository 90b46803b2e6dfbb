#!/usr/bin/env python3
"""Reads an export archive as an importer would, with Python's own tar reader.

Usage: read_export.py ARCHIVE DIR

Prints one line per member in archive order, "member<TAB>name<TAB>size", then
one line per leaf of show.json, "field<TAB>path<TAB>value" (the path's parts
joined by "/", array items by index; the value as JSON), and extracts every
member under DIR with the "data" filter, which refuses names that leave it.
"""
import json
import sys
import tarfile


def leaves(value, path):
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from leaves(inner, path + [key])
    elif isinstance(value, list):
        for index, inner in enumerate(value):
            yield from leaves(inner, path + [str(index)])
    else:
        yield "/".join(path), value


def main():
    archive, out = sys.argv[1], sys.argv[2]
    with tarfile.open(archive, mode="r:") as tar:
        shows = []
        for member in tar.getmembers():
            if not member.isreg():
                sys.exit("not a regular file: " + member.name)
            print("member\t%s\t%d" % (member.name, member.size))
            if member.name.endswith("/show.json"):
                shows.append(json.load(tar.extractfile(member)))
        tar.extractall(out, filter="data")
    for show in shows:
        for path, value in leaves(show, []):
            print("field\t%s\t%s" % (path, json.dumps(value, ensure_ascii=False)))


main()

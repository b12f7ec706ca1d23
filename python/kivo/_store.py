"""The on-disk form of a collection: a directory holding one generation of an
index file and a SQLite database, and ``manifest.json``, written last, naming
that generation with the size and SHA-256 of each part.

A save writes the next generation's parts under new names, syncs them, then
replaces the manifest atomically (temporary file, fsync, rename, directory
fsync) and only then removes the previous generation. Until the rename the
old manifest names the old parts, which nothing has touched; after it the new
ones, which are complete. A reader therefore always finds one whole
generation, and a crash leaves at most unreferenced files that the next save
removes.
"""
from __future__ import annotations

import hashlib
import json
import os
import re
import sqlite3
from dataclasses import dataclass
from typing import Any

MANIFEST = "manifest.json"
FORMAT = "kivo-collection"
FORMAT_VERSION = 1
_PART = re.compile(r"^(index-\d+\.kivo|meta-\d+\.sqlite|\.manifest\.json\.tmp|\.meta-\d+\.sqlite\.tmp|\.index-\d+\.kivo\.tmp-.*)$")


class CollectionError(ValueError):
    """A collection directory whose parts are missing, damaged or disagree."""


@dataclass
class Manifest:
    generation: int
    settings: dict[str, Any]
    count: int
    index_file: str | None
    db_file: str
    parts: dict[str, dict[str, Any]]


def _fsync_path(path: str, directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _describe(path: str) -> dict[str, Any]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
            size += len(chunk)
    return {"bytes": size, "sha256": digest.hexdigest()}


def read_manifest(directory: str) -> Manifest:
    """Reads and checks ``manifest.json``; raises FileNotFoundError when there is
    none and CollectionError when it is damaged."""
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise FileNotFoundError(f"no collection in {directory!r}: {MANIFEST} is missing") from None
    try:
        data = json.loads(raw)
        if data.get("format") != FORMAT:
            raise CollectionError(f"collection {directory!r}: {MANIFEST} is not a collection manifest")
        if data.get("version") != FORMAT_VERSION:
            raise CollectionError(
                f"collection {directory!r}: manifest version {data.get('version')!r} is not supported "
                f"(this release reads version {FORMAT_VERSION})")
        manifest = Manifest(
            generation=int(data["generation"]), settings=dict(data["settings"]), count=int(data["count"]),
            index_file=data["index_file"], db_file=str(data["db_file"]), parts=dict(data["parts"]))
    except CollectionError:
        raise
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        raise CollectionError(f"collection {directory!r}: {MANIFEST} is damaged ({e})") from None
    for name in [manifest.index_file, manifest.db_file]:
        if name is not None and (not isinstance(name, str) or not _PART.match(name) or name not in manifest.parts):
            raise CollectionError(f"collection {directory!r}: {MANIFEST} names an invalid part {name!r}")
    return manifest


def verify_parts(directory: str, manifest: Manifest) -> None:
    """Checks that every part the manifest names exists with its recorded size
    and checksum, naming the first that does not."""
    for name in [manifest.index_file, manifest.db_file]:
        if name is None:
            continue
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            raise CollectionError(f"collection {directory!r}: {name} named by the manifest is missing")
        found = _describe(path)
        expected = manifest.parts[name]
        if found["bytes"] != expected.get("bytes"):
            raise CollectionError(
                f"collection {directory!r}: {name} holds {found['bytes']} bytes, the manifest says {expected.get('bytes')}")
        if found["sha256"] != expected.get("sha256"):
            raise CollectionError(f"collection {directory!r}: {name} does not match the manifest's checksum")


def write_db(db: sqlite3.Connection, path: str) -> None:
    """Copies the database into a new file at ``path`` (through a temporary
    name, synced before the rename)."""
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    if os.path.exists(tmp):
        os.unlink(tmp)
    target = sqlite3.connect(tmp)
    try:
        db.backup(target)
    finally:
        target.close()
    _fsync_path(tmp)
    os.replace(tmp, path)


def read_db(path: str) -> sqlite3.Connection:
    """Loads the database file into a new in-memory database; the file itself is
    only read."""
    source = sqlite3.connect(f"file:{_uri_path(path)}?mode=ro", uri=True)
    try:
        db = sqlite3.connect(":memory:", check_same_thread=False)
        source.backup(db)
    finally:
        source.close()
    return db


def _uri_path(path: str) -> str:
    from urllib.parse import quote
    return quote(os.path.abspath(path))


def commit(directory: str, manifest: Manifest) -> None:
    """Makes ``manifest`` (whose parts are already written and synced) the
    current generation, then removes every part it does not name."""
    manifest.parts = {name: _describe(os.path.join(directory, name))
                      for name in [manifest.index_file, manifest.db_file] if name is not None}
    data = {
        "format": FORMAT, "version": FORMAT_VERSION, "generation": manifest.generation,
        "settings": manifest.settings, "count": manifest.count,
        "index_file": manifest.index_file, "db_file": manifest.db_file, "parts": manifest.parts,
    }
    tmp = os.path.join(directory, ".manifest.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, os.path.join(directory, MANIFEST))
    _fsync_path(directory, directory=True)
    remove_stale(directory, manifest)


def remove_stale(directory: str, manifest: Manifest | None) -> None:
    """Removes the parts of other generations and temporary files of
    interrupted saves; leaves every other file alone."""
    keep = set() if manifest is None else {manifest.index_file, manifest.db_file}
    for name in os.listdir(directory):
        if _PART.match(name) and name not in keep:
            try:
                os.unlink(os.path.join(directory, name))
            except FileNotFoundError:
                pass

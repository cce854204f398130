"""Carries out a history against the real orbitfolio-sync, a real folder, a real cache index and
the reference service, and checks after every step what must hold.

The model keeps what the user (the local side) and the other party (the service side) did, to
tell which contents must still exist somewhere:

* a content the user wrote into the folder must survive locally (as the file, a conflict copy or
  any other name in the folder) or on the service, until the user overwrites or removes the file
  holding it, or the other party replaces or deletes the service file holding it;
* a content the other party wrote must survive the same way, until the other party replaces it
  or the user overwrites or removes a local copy of it. A file without index row goes up with
  If-None-Match: * (create only); an upload without either condition that replaced the
  service's version fails. Only where the service ignores If-None-Match (a setting of the
  reference service a history can switch) is such a loss a finding, not a failure.

"Locally" means any folder the user has: the sync folder, a folder synced earlier that a login
replaced, and the real folder while it is away (unmounted, an empty stand-in in its place).
"""

from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import threading
import time
import urllib.parse
from typing import Any

import support  # tests/e2e/support.py

from history import OWN_USER_ID

TEMP_PREFIX = ".orbitfolio-download-"
MARKER = ".orbitfolio-folder"
MARKER_HEADER = "orbitfolio-folder "
AREAS = ("company/", "user/%d/" % OWN_USER_ID)
SUMMARY = re.compile(r"^OK – (\d+) Änderungen verarbeitet \((\d+) übersprungen, (\d+) Fehler"
                     r"(?:, \d+ ignoriert)?(?:, \d+ beschädigt und neu geladen)?\)\n$")
ERROR_LINES = ("apply_remote_change Fehler (", "Upload-Fehler (")
STILL_WRITTEN = "Datei wird noch geschrieben, nächster Lauf: "
CHANGED_WHILE_SENDING = "Datei wurde während des Hochladens geändert, nächster Lauf: "
WENT_BACK = "Ältere Fassung im Sync-Ordner, die Version des Dienstes bleibt: "
SKIP_LINES = ("Skip (nicht in company/ oder user/): ", "Datei nicht auf Server, überspringe: ",
              "Keine Berechtigung: ", "Skip (Link führt aus dem Sync-Ordner hinaus): ", STILL_WRITTEN,
              CHANGED_WHILE_SENDING)
CANCELLED = "vom Nutzer abgebrochen"
ALREADY_RUNNING = "Sync läuft bereits.\n"
SETTLE_RUNS = 10
COLLISION = "konnte nicht angelegt werden: File exists"
SLOW_FAULT_PREFIX = "/api/cloud/"
USER_STEPS = {"write", "delete", "rename", "truncate", "hardlink", "write_link", "symlink", "rmdir", "resolve",
              "both_edit", "folder_copy", "editor", "snapshot", "restore"}
RUN_STEPS = {"sync", "sync_cancel", "sync_kill", "sync_relogin", "sync_writer"}
# The length a "mid_download" kill announces for the body it cuts short: above every size a
# history writes (history.WRITER_SIZES).
MID_DOWNLOAD_LENGTH = 1 << 30
# Where the real folder waits while it is away.
AWAY_NAME = "Cloud (ausgehängt)"
FOLDER_MISSING = "Sync-Ordner nicht gefunden: "
FOLDER_REPLACED = " ist nicht mehr der Ordner, der zuletzt synchronisiert wurde"


def sha1(data: bytes) -> str:
    return hashlib.sha1(data).hexdigest()


def expand(content: str, size: int) -> bytes:
    """A writer's version: its text, repeated up to `size` bytes when a size is given."""
    data = content.encode()
    if size <= len(data):
        return data
    return (data + b"|" + data * (size // max(len(data), 1) + 1))[:size]


def in_areas(rel: str) -> bool:
    return rel.startswith(AREAS)


def header(request: dict[str, Any], name: str) -> str | None:
    """A request header as the service recorded it, by name in any case."""
    for key, value in request["headers"].items():
        if key.lower() == name.lower():
            return value.strip()
    return None


@dataclasses.dataclass
class Violation:
    invariant: str   # a short category: the same category must recur while a history is shrunk
    step: int        # index of the step after which it was seen; -1 for the settling phase
    text: str

    def __str__(self) -> str:
        where = "beim Einpendeln" if self.step < 0 else "nach Schritt %d" % self.step
        return "[%s] %s: %s" % (self.invariant, where, self.text)


class StopRun(Exception):
    """The history cannot go on (the harness itself broke)."""


class Model:
    def __init__(self) -> None:
        self.local_obl: dict[str, str] = {}    # sha1 -> where the user wrote it
        self.svc_obl: dict[str, str] = {}      # sha1 -> service path the other party wrote it to
        self.svc_obl_path: dict[str, str] = {}
        self.removed: dict[str, int] = {}      # path -> last step that removed it locally
        self.feed_write: dict[str, int] = {}   # path -> last step the other party wrote it with a feed entry
        self.nofeed: set[str] = set()          # last service change came without a feed entry
        self.fault_exempt: set[str] = set()    # a download of it met an injected 404 or 403
        self.feed_deleted: set[str] = set()    # files and folders the other party deleted with a feed entry
        self.told: dict[str, int] = {}         # a download of it met an injected 403/404 since its last feed write
        self.pending_faults: list[dict[str, Any]] = []
        self.outside: dict[str, Any] = {}
        self.honour_create_only = True          # the service answers If-None-Match: * as it should
        # path -> sha1 of an older copy the folder holds there while the service holds another
        # version: a folder chosen at login that was synced before, or the real folder back
        # from away. It must never go up over the service's version (it may become a conflict
        # copy or, where the service has no such file, a new file), until the user changes it.
        self.stale: dict[str, str] = {}
        self.seen_versions: dict[str, set[str]] = {}  # path -> every version seen on the service
        # Every whole content anybody wrote: the user (steps, writers during runs, editors) or the
        # other party. The service must never hold anything else (a torn or mixed version).
        self.written: set[str] = set()
        # Editors' swap, lock, backup and partial files and saving programs' temporary names, by
        # path in the folder: never uploaded. The leftovers (absolute path -> digest) must also
        # stay where they are; `private` holds their contents, which never reach the service.
        self.excluded_rel: set[str] = set()
        self.leftovers: dict[str, str] = {}
        self.private: set[str] = set()

    def wrote(self, data: bytes, where: str | None = None) -> None:
        """A whole content written by the user; `where` makes it one that must survive."""
        self.written.add(sha1(data))
        if where is not None:
            self.local_obl[sha1(data)] = where

    def release(self, data: bytes | None) -> None:
        if data is None:
            return
        digest = sha1(data)
        self.local_obl.pop(digest, None)
        self.svc_obl.pop(digest, None)
        self.svc_obl_path.pop(digest, None)


class World:
    def __init__(self, service: support.Service, cli: str, log=None):
        self.service = service
        self.cli = cli
        self.log = log or (lambda text: None)
        self.home: support.PrivateHome | None = None
        self.model = Model()
        self.violations: list[Violation] = []
        self.reported: set[tuple[str, str]] = set()  # (path, tag) already reported on the service
        self.findings: list[str] = []
        self.stats = {"steps": 0, "runs": 0, "cancelled": 0, "killed": 0, "second_refused": 0,
                      "faults_consumed": 0, "noop": 0, "refused_away": 0, "folder_changes": 0,
                      "other_process": 0, "writers": 0, "writer_versions": 0, "writes_on_removed": 0,
                      "still_written": 0, "changed_while_sending": 0, "went_back": 0, "editor_files": 0,
                      "snapshots": 0, "restores": 0, "refused_restored": 0}
        self.records: list[str] = []
        self.last_err = ""
        self.former: list[str] = []            # folders a login replaced; the user still has them
        self.away: dict[str, Any] | None = None  # the real folder while it is away
        # A run has ended well since a login last chose the folder: from then on the folder is
        # "the folder synced before", and an empty stand-in at its path is not the user's choice.
        self.folder_synced = False
        # The folder whose state the cache index holds: the last one a run began to sync. A
        # login that goes back to it finds its rows (and the user's local deletions) in place.
        self.indexed_folder: str | None = None
        self.removed_in: dict[str, dict[str, int]] = {}
        # The highest feed position a run of this folder has recorded since a login chose it
        # (None: no limit, the folder was synced from the start). A folder taken up afresh has
        # not seen the entries before it, so no run may read the feed from further on.
        self.earned: int | None = None
        self.earned_in: dict[str, int | None] = {}
        # A folder put back whole from a snapshot that the engine must refuse (it is no longer
        # the folder last synced) until a login chooses it again.
        self.restored: str | None = None
        self.snapshot_of: dict[str, str] = {}   # snapshot name -> the folder it was taken of

    # --- set-up ----------------------------------------------------------------------------

    def start(self) -> None:
        self.token = self.service.reset()
        self.home = support.PrivateHome()
        self.folder = self.home.folder
        for rel, text in (("outside/Notizen.txt", "außerhalb, darf sich nie ändern\n"),
                          ("outside/Adressen.csv", "Name;Ort\nÖzil;Köln\n"),
                          ("Cloud-alt/company/Bericht.txt", "Nachbarordner mit ähnlichem Namen\n"),
                          ("Cloud-alt/user/7/notiz", "auch nicht\n")):
            path = os.path.join(self.home.path, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(os.path.join(self.home.path, "outside/links"), exist_ok=True)
        r = self.run_cli("login", "--email", support.ACCOUNT["email"], "--folder", self.folder,
                         stdin=support.ACCOUNT["app_password"] + "\n")
        if r.returncode != 0:
            self.violate("login", -1, "login ended with %d: %r" % (r.returncode, r.stderr[-300:]))
            raise StopRun("no login, no history")
        self.model.outside = self.outside_snapshot()

    def stop(self) -> None:
        if self.home is not None:
            self.home.remove()
            self.home = None

    def run_cli(self, *args: str, stdin: str = "", timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run([self.cli, *args], input=stdin, capture_output=True, text=True,
                              env=self.home.env, timeout=timeout)

    def abs_path(self, p: str) -> str:
        if p.startswith("@"):
            return os.path.join(self.home.path, p[1:])
        return os.path.join(self.folder, p)

    def in_folder(self, p: str) -> bool:
        return not p.startswith("@")

    # --- looking at things ----------------------------------------------------------------------

    def local_tree(self, folder: str | None = None) -> dict[str, tuple[str, str | None]]:
        """rel path -> (kind, sha1 of the content or link target); links are not followed into
        directories, a link to a file is hashed through. The sync folder unless told another."""
        folder = folder or self.folder
        tree: dict[str, tuple[str, str | None]] = {}
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, folder)
                try:
                    st = os.lstat(full)
                except FileNotFoundError:
                    continue
                if stat.S_ISLNK(st.st_mode):
                    target = os.path.realpath(full)
                    if not target.startswith(os.path.realpath(folder) + os.sep):
                        # The program follows no link out of the folder: such a link is never synced.
                        tree[rel] = ("outlink", None)
                        continue
                    try:
                        with open(full, "rb") as f:
                            tree[rel] = ("link", sha1(f.read()))
                    except OSError:
                        tree[rel] = ("link", None)
                elif stat.S_ISDIR(st.st_mode):
                    tree[rel] = ("dir", None)
                elif stat.S_ISREG(st.st_mode):
                    try:
                        with open(full, "rb") as f:
                            content = f.read()
                    except FileNotFoundError:
                        continue  # gone since the listing: a run is under way and renamed it
                    if rel == MARKER:
                        # A run that changes anything counts the marker's generation up; the
                        # folder's id is what tells one folder from another.
                        content = content.split(b"\n", 1)[0]
                    tree[rel] = ("file", sha1(content))
                else:
                    tree[rel] = ("other", None)
        return tree

    def local_digests(self) -> set[str]:
        """Every content the user has in a folder of theirs: the sync folder, the folders a
        login replaced, the real folder while it is away."""
        folders = [self.folder, *self.former] + ([self.away["real"]] if self.away else [])
        return {v[1] for folder in folders for k, v in self.local_tree(folder).items()
                if v[0] == "file" and not os.path.basename(k).startswith(TEMP_PREFIX)}

    def folder_of(self, name: str) -> str:
        return os.path.join(self.home.path, name)

    def index_dump(self) -> dict[str, list[str]]:
        """Every table of the cache index, row by row."""
        if not os.path.exists(self.index_path()):
            return {}
        con = sqlite3.connect(self.index_path(), timeout=10)
        try:
            tables = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
            return {t: sorted(repr(r) for r in con.execute('SELECT * FROM "%s"' % t)) for t in tables}
        finally:
            con.close()

    def config_bytes(self) -> bytes:
        with open(os.path.join(self.home.path, ".config/orbitfolio-cloud-sync/config.json"), "rb") as f:
            return f.read()

    def outside_snapshot(self) -> dict[str, Any]:
        snap: dict[str, Any] = {}
        # Former folders and the real folder while it is away count as outside: no run may
        # touch them.
        skip = {self.folder, os.path.join(self.home.path, ".config", "orbitfolio-cloud-sync")}
        for dirpath, dirnames, filenames in os.walk(self.home.path):
            dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, self.home.path)
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    snap[rel] = ("link", os.readlink(full))
                elif stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        snap[rel] = ("file", sha1(f.read()), st.st_ino, stat.S_IMODE(st.st_mode))
                else:
                    snap[rel] = ("dir", stat.S_IMODE(st.st_mode))
        return snap

    def service_files(self) -> dict[str, str]:
        status, body = self.service.call("GET", "/_control/files")
        if status != 200:
            raise StopRun("GET /_control/files: %s" % status)
        return {p: v["etag"] for p, v in json.loads(body).items()}

    def service_content(self, path: str) -> bytes | None:
        return self.service.file(path)

    def revision(self) -> int:
        status, body = self.service.call("GET", "/_control/revision")
        return json.loads(body)["current_revision"]

    def requests(self) -> list[dict[str, Any]]:
        status, body = self.service.call("GET", "/_control/requests")
        return json.loads(body)

    def config(self) -> dict[str, Any]:
        return self.home.config()

    def index_path(self) -> str:
        return os.path.join(self.home.path, ".config/orbitfolio-cloud-sync/cache_index.db")

    def index_rows(self) -> dict[str, str]:
        if not os.path.exists(self.index_path()):
            return {}
        con = sqlite3.connect(self.index_path(), timeout=10)
        try:
            return {p: e for p, e in con.execute("SELECT relative_path, etag FROM entries")}
        except sqlite3.OperationalError:
            return {}  # created, but the engine has not made its tables yet
        finally:
            con.close()

    def read_regular(self, full: str) -> bytes | None:
        try:
            st = os.lstat(full)
        except FileNotFoundError:
            return None
        if not stat.S_ISREG(st.st_mode):
            return None
        with open(full, "rb") as f:
            return f.read()

    def path_is_plain(self, full: str) -> bool:
        """No link and no file on the way from the folder (or HOME) to full's parent."""
        base = self.folder if full.startswith(self.folder + os.sep) else self.home.path
        parts = os.path.relpath(os.path.dirname(full), base).split(os.sep)
        cur = base
        for part in parts:
            if part in ("", "."):
                continue
            cur = os.path.join(cur, part)
            try:
                st = os.lstat(cur)
            except FileNotFoundError:
                return True
            if not stat.S_ISDIR(st.st_mode):
                return False
        return True

    # --- steps -------------------------------------------------------------------------------------

    def apply(self, i: int, step: dict[str, Any]) -> str:
        """Carries out one step; answers what happened, for the record."""
        handler = getattr(self, "step_" + step["kind"])
        if step["kind"] in USER_STEPS:
            # Whatever the user does to an older copy makes it their content.
            touched = [step.get(k) for k in ("path", "src", "dst", "target") if step.get(k)]
            for rel in list(self.model.stale):
                if any(rel == t or rel.startswith(t + "/") for t in touched):
                    del self.model.stale[rel]
        if self.away and step["kind"] in USER_STEPS - {"both_edit"}:
            # The user cannot reach a folder that is away.
            what = "noop"
        else:
            what = handler(i, step)
        if step["kind"] not in RUN_STEPS:
            # The user may change things outside the folder (an edit through an outside link,
            # a copy of the folder, the folder moved away or replaced by a login); from here on
            # that is the state the engine must keep.
            self.model.outside = self.outside_snapshot()
        if what == "noop":
            self.stats["noop"] += 1
        return what

    def step_write(self, i: int, s: dict[str, Any]) -> str:
        full = self.abs_path(s["path"])
        if not self.path_is_plain(full) or os.path.isdir(full) or os.path.islink(full):
            return "noop"
        old = self.read_regular(full)
        self.model.release(old)
        data = s["content"].encode()
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if s["mode"] == "replace" and old is not None:
            tmp = os.path.join(os.path.dirname(full), ".~bearbeitung")
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, full)
        else:
            with open(full, "wb") as f:
                f.write(data)
        self.model.wrote(data, "%s (Schritt %d)" % (s["path"], i))
        return "created" if old is None else "edited"

    def step_delete(self, i: int, s: dict[str, Any]) -> str:
        full = self.abs_path(s["path"])
        if os.path.islink(full):
            os.unlink(full)
        elif os.path.isfile(full):
            self.model.release(self.read_regular(full))
            os.unlink(full)
        else:
            return "noop"
        self.model.removed[s["path"]] = i
        return "deleted"

    def step_rename(self, i: int, s: dict[str, Any]) -> str:
        src, dst = self.abs_path(s["src"]), self.abs_path(s["dst"])
        if self.read_regular(src) is None or not self.path_is_plain(dst) or os.path.isdir(dst) \
                or os.path.islink(dst):
            return "noop"
        self.model.release(self.read_regular(dst))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        os.replace(src, dst)
        self.model.removed[s["src"]] = i
        return "renamed"

    def step_truncate(self, i: int, s: dict[str, Any]) -> str:
        full = self.abs_path(s["path"])
        old = self.read_regular(full)
        if old is None:
            return "noop"
        if s["keep"] >= len(old):
            return "noop"  # nothing cut: the content stays what it was, whoever wrote it
        keep = s["keep"]
        self.model.release(old)
        os.truncate(full, keep)
        self.model.wrote(old[:keep])
        if keep:
            self.model.local_obl[sha1(old[:keep])] = "%s gekürzt (Schritt %d)" % (s["path"], i)
        return "truncated to %d" % keep

    def step_hardlink(self, i: int, s: dict[str, Any]) -> str:
        target, link = self.abs_path(s["target"]), self.abs_path(s["link"])
        if self.read_regular(target) is None:
            return "noop"
        try:
            st = os.lstat(link)
            if st.st_nlink == 1 and stat.S_ISREG(st.st_mode):
                self.model.release(self.read_regular(link))
            os.unlink(link)
        except FileNotFoundError:
            pass
        os.link(target, link)
        return "linked"

    def step_write_link(self, i: int, s: dict[str, Any]) -> str:
        link = self.abs_path(s["link"])
        old = self.read_regular(link)
        if old is None:
            return "noop"
        self.model.release(old)
        data = s["content"].encode()
        # In place, so that every name of the file sees the new content.
        with open(link, "r+b") as f:
            f.truncate(0)
            f.write(data)
        self.model.wrote(data)
        target = self.abs_path(s["target"])
        shared = os.path.exists(target) and os.path.samefile(link, target)
        # After a conflict the old file lives on under its conflict copy's name, still linked.
        in_folder = shared or self.folder_holds_inode(os.stat(link).st_ino)
        if self.in_folder(s["link"]) or in_folder:
            self.model.local_obl[sha1(data)] = "%s über %s (Schritt %d)" % (s["target"], s["link"], i)
        return "written through the link" + (" (still shared)" if shared else " (detached)")

    def folder_holds_inode(self, inode: int) -> bool:
        for dirpath, _, filenames in os.walk(self.folder):
            for name in filenames:
                if os.lstat(os.path.join(dirpath, name)).st_ino == inode:
                    return True
        return False

    def step_symlink(self, i: int, s: dict[str, Any]) -> str:
        full = self.abs_path(s["path"])
        if os.path.lexists(full) or not self.path_is_plain(full):
            return "noop"
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(self.abs_path(s["target"]), full)
        return "symlinked"

    def step_rmdir(self, i: int, s: dict[str, Any]) -> str:
        full = self.abs_path(s["path"])
        if os.path.islink(full) or not os.path.isdir(full):
            return "noop"
        for dirpath, _, filenames in os.walk(full):
            for name in filenames:
                f = os.path.join(dirpath, name)
                self.model.release(self.read_regular(f))
                self.model.removed[os.path.relpath(f, self.folder)] = i
        shutil.rmtree(full)
        self.drop_leftovers_under(full)
        return "removed the folder"

    def conflict_copies(self, rel: str) -> list[str]:
        full = self.abs_path(rel)
        directory, name = os.path.split(full)
        dot = name.rfind(".")
        stem, ext = (name[:dot], name[dot + 1:]) if dot > 0 else (name, "bin")
        pattern = re.compile(re.escape(stem) + r"\.conflict-\d{14}\." + re.escape(ext) + "$")
        try:
            names = sorted(n for n in os.listdir(directory) if pattern.match(n))
        except FileNotFoundError:
            return []
        return [os.path.join(directory, n) for n in names if os.path.isfile(os.path.join(directory, n))]

    def step_resolve(self, i: int, s: dict[str, Any]) -> str:
        copies = self.conflict_copies(s["path"])
        if not copies:
            return "noop"
        copy = copies[0]
        rel_copy = os.path.relpath(copy, self.folder)
        if s["action"] == "delete":
            self.model.release(self.read_regular(copy))
            os.unlink(copy)
            what = "deleted " + rel_copy
        else:
            full = self.abs_path(s["path"])
            if os.path.isdir(full) or os.path.islink(full):
                return "noop"
            self.model.release(self.read_regular(full))
            os.replace(copy, full)
            what = "kept " + rel_copy + " as the file"
        self.model.removed[rel_copy] = i
        return what

    def _svc_release(self, paths: list[str], files: dict[str, str]) -> None:
        for p in paths:
            if p in files:
                digest = files[p]
                self.model.local_obl.pop(digest, None)
                self.model.svc_obl.pop(digest, None)
                self.model.svc_obl_path.pop(digest, None)

    def _svc_changed(self, i: int, path: str, feed: bool, wrote: bool) -> None:
        if feed:
            self.model.nofeed.discard(path)
            self.model.fault_exempt.discard(path)
            self.model.told.pop(path, None)
            if wrote:
                self.model.feed_write[path] = i
        else:
            self.model.nofeed.add(path)

    def step_svc_write(self, i: int, s: dict[str, Any]) -> str:
        files = self.service_files()
        self._svc_release([s["path"]], files)
        q = urllib.parse.quote(s["path"]) + ("" if s["feed"] else "&feed=0")
        data = s["content"].encode()
        status, body = self.service.call("PUT", "/_control/file?path=" + q, data)
        if not 200 <= status < 300:
            raise StopRun("service write: %s %r" % (status, body))
        digest = sha1(data)
        self.model.written.add(digest)
        changed = self.index_rows().get(s["path"]) != digest
        if changed:
            # Content equal to the client's last synced version is, by tag, no change at all: a
            # local edit made on top of that version rightly replaces it, and a local deletion
            # of it stands.
            self.model.svc_obl[digest] = "%s (Schritt %d)" % (s["path"], i)
            self.model.svc_obl_path[digest] = s["path"]
        self._svc_changed(i, s["path"], s["feed"], changed)
        return "written"

    step_svc_restore = step_svc_write

    def step_both_edit(self, i: int, s: dict[str, Any]) -> str:
        """Both sides change the same file between two runs, in either order."""
        local = {"kind": "write", "path": s["path"], "content": s["local"], "mode": "inplace"}
        remote = {"kind": "svc_write", "path": s["path"], "content": s["service"], "feed": s["feed"]}
        first, second = (local, remote) if s["local_first"] else (remote, local)
        # While the folder is away only the other party can edit.
        a = "noop" if self.away and first is local else getattr(self, "step_" + first["kind"])(i, first)
        b = "noop" if self.away and second is local else getattr(self, "step_" + second["kind"])(i, second)
        return "%s / %s" % (a, b) if s["local_first"] else "%s / %s" % (b, a)

    def step_svc_delete(self, i: int, s: dict[str, Any]) -> str:
        files = self.service_files()
        if s["path"] not in files:
            return "noop"
        self._svc_release([s["path"]], files)
        q = urllib.parse.quote(s["path"]) + ("" if s["feed"] else "&feed=0")
        status, body = self.service.call("DELETE", "/_control/file?path=" + q)
        if status != 200:
            raise StopRun("service delete: %s %r" % (status, body))
        self._svc_changed(i, s["path"], s["feed"], False)
        if s["feed"]:
            self.model.feed_deleted.add(s["path"])
        return "deleted"

    def step_svc_rmdir(self, i: int, s: dict[str, Any]) -> str:
        files = self.service_files()
        below = [p for p in files if p.startswith(s["path"] + "/")]
        self._svc_release(below, files)
        q = urllib.parse.quote(s["path"]) + ("" if s["feed"] else "&feed=0")
        status, body = self.service.call("DELETE", "/_control/dir?path=" + q)
        if status != 200:
            raise StopRun("service dir delete: %s %r" % (status, body))
        for p in below:
            self._svc_changed(i, p, s["feed"], False)
        if s["feed"]:
            self.model.feed_deleted.add(s["path"])
        return "deleted %d files" % len(below)

    def step_svc_mkdir(self, i: int, s: dict[str, Any]) -> str:
        status, body = self.service.call("POST", "/_control/dir?path=" + urllib.parse.quote(s["path"]))
        if status != 200:
            raise StopRun("service dir: %s %r" % (status, body))
        return "announced"

    def step_fault(self, i: int, s: dict[str, Any]) -> str:
        self.service.fault(dict(s["fault"]))
        self.model.pending_faults.append(dict(s["fault"]))
        return "armed"

    def step_svc_create_only(self, i: int, s: dict[str, Any]) -> str:
        status, body = self.service.call("POST", "/_control/settings", {"honour_create_only": s["honour"]})
        if status != 200:
            raise StopRun("service settings: %s %r" % (status, body))
        self.model.honour_create_only = s["honour"]
        return "If-None-Match: * %s" % ("honoured" if s["honour"] else "ignored")

    def step_folder_away(self, i: int, s: dict[str, Any]) -> str:
        """The folder is unmounted or moved away; an empty mount point may stand in its place."""
        if self.away or not self.folder_synced:
            return "noop"
        real = self.folder_of(AWAY_NAME)
        os.rename(self.folder, real)
        if s["standin"]:
            os.mkdir(self.folder)
        self.away = {"real": real, "standin": s["standin"]}
        return "moved away" + (", an empty stand-in in its place" if s["standin"] else "")

    def step_folder_back(self, i: int, s: dict[str, Any]) -> str:
        if not self.away:
            return "noop"
        # A run that filled the stand-in or made the folder anew has been reported already.
        if os.path.isdir(self.folder) and not os.path.islink(self.folder):
            shutil.rmtree(self.folder)
        elif os.path.lexists(self.folder):
            os.unlink(self.folder)
        os.rename(self.away["real"], self.folder)
        self.away = None
        self.note_stale_copies()
        return "back in place"

    def note_stale_copies(self) -> None:
        service = self.service_files()
        self.model.stale = {}
        self.note_service_versions(service)
        for rel, (kind, digest) in self.local_tree().items():
            # An older copy is a version the service once held there. A content the user wrote
            # and nobody has replaced yet is their work, whatever it is.
            if kind == "file" and in_areas(rel) and service.get(rel) not in (None, digest) \
                    and digest in self.model.seen_versions.get(rel, ()) and digest not in self.model.local_obl:
                self.model.stale[rel] = digest

    def note_service_versions(self, service: dict[str, str]) -> None:
        for path, etag in service.items():
            self.model.seen_versions.setdefault(path, set()).add(etag)

    def step_folder_copy(self, i: int, s: dict[str, Any]) -> str:
        """The user copies the folder aside (a backup); a later login may choose the copy."""
        target = self.folder_of(s["name"])
        if os.path.lexists(target) or not os.path.isdir(self.folder):
            return "noop"
        shutil.copytree(self.folder, target, symlinks=True,
                        ignore=lambda d, names: [n for n in names if n.startswith(TEMP_PREFIX)])
        return "copied to %s" % s["name"]

    def login_target(self, name: str | None) -> str | None:
        """The folder a login chooses; None where a copy to choose was never made."""
        if name is None:
            return self.folder
        target = self.folder_of(name)
        if name.startswith("Sicherung") and not os.path.isdir(target):
            return None
        return target

    def login(self, i: int, folder: str) -> bool:
        self.folder_synced = False
        r = self.run_cli("login", "--email", support.ACCOUNT["email"], "--folder", folder,
                         stdin=support.ACCOUNT["app_password"] + "\n")
        if r.returncode != 0 or self.config().get("local_folder") != folder:
            self.violate("login", i, "login with folder %s ended with %d: %r, config names %r"
                         % (folder, r.returncode, r.stderr[-300:], self.config().get("local_folder")))
            return False
        return True

    def switch_folder(self, folder: str) -> None:
        """A login chose `folder`: the one synced so far stays with the user, outside."""
        if folder == self.restored:
            # The folder put back from a snapshot is taken up afresh, as a folder never synced.
            if folder == self.folder:
                self.take_up_restored()
                return
            self.restored = None
            if self.indexed_folder == folder:
                self.indexed_folder = None
        if folder == self.folder:
            return
        self.stats["folder_changes"] += 1
        if self.folder not in self.former:
            self.former.append(self.folder)
        if folder in self.former:
            self.former.remove(folder)
        self.removed_in[self.folder] = self.model.removed
        self.earned_in[self.folder] = self.earned
        self.earned = self.earned_in.pop(folder, None) if folder == self.indexed_folder else 0
        self.folder = folder
        # What the user removed in the old folder says nothing about a folder the next run
        # takes up afresh: it must receive every file of the service. Back in the folder the
        # index still describes, the local deletions made there still stand.
        self.model.removed = self.removed_in.pop(folder, {}) if folder == self.indexed_folder else {}
        self.note_stale_copies()

    def step_login_folder(self, i: int, s: dict[str, Any]) -> str:
        target = self.login_target(s["folder"])
        if target is None or self.away:
            return "noop"
        new = not os.path.exists(target)
        if not self.login(i, target):
            return "login failed"
        same = target == self.folder
        self.switch_folder(target)
        return "logged in, folder %s%s" % (s["folder"], " (the same)" if same else " (new, empty)" if new else "")

    def step_sync_relogin(self, i: int, s: dict[str, Any]) -> str:
        """Another process logs out, or in, while a run is under way."""
        if self.away:
            return self.engine_run(i) + " (folder away: no second process)"
        if self.restored == self.folder:
            return self.engine_run(i) + " (folder put back: no second process)"
        return self.engine_run(i, s, relogin=s)

    def step_sync(self, i: int, s: dict[str, Any]) -> str:
        return self.engine_run(i)

    def step_sync_cancel(self, i: int, s: dict[str, Any]) -> str:
        return self.engine_run(i, s, signal.SIGINT)

    def step_sync_kill(self, i: int, s: dict[str, Any]) -> str:
        return self.engine_run(i, s, signal.SIGKILL)

    # --- the live folder -----------------------------------------------------------------------

    def editor_leftovers(self, s: dict[str, Any], old: bytes | None) -> list[tuple[str, bytes]]:
        """What the editor leaves beside the file it saves (swap, lock, backup, partial files):
        names relative to the file's directory, and their contents. A backup (name~) holds the
        file's old version; every other leftover holds text of its own."""
        name, unsaved, tag = s["path"].rpartition("/")[2], s["unsaved"].encode(), s["tag"]
        backup = [(name + "~", old)] if old else []
        app = s["app"]
        if app == "vim":
            files = [("." + name + ".swp", b"b0VIM 9.0\0" + unsaved)] + backup
            return files + ([("4913", b"")] if tag[0].islower() else [])
        if app == "emacs":
            return [("#" + name + "#", unsaved)] + backup
        if app == "gedit":
            return backup
        if app == "kate":
            return [("." + name + ".kate-swp", b"Kate Swap File 2.0\0" + unsaved)]
        if app == "libreoffice":
            return [(".~lock." + name + "#", b",Anna Beispiel,rechner,17.12.2026 10:00," + unsaved + b";")]
        if app == "word":
            digits = ("".join(c for c in tag if c.isdigit()) + "0001")[:4]
            return [("~$" + name, b"\x0cAnna Beispiel" + unsaved), ("~WRL%s.tmp" % digits, unsaved)]
        if app == "firefox":
            return [(name + ".part", unsaved)]
        if app == "chromium":
            return [(name + ".crdownload", unsaved)]
        return [(name + ".Q" + tag[1:5] + "7", unsaved)]  # qt: a save that never got renamed

    def step_editor(self, i: int, s: dict[str, Any]) -> str:
        """An editor saves the file and leaves its swap, lock, backup or partial files beside it."""
        full = self.abs_path(s["path"])
        if not self.path_is_plain(full) or os.path.isdir(full) or os.path.islink(full):
            return "noop"
        old = self.read_regular(full)
        directory = os.path.dirname(full)
        os.makedirs(directory, exist_ok=True)
        made = []
        for name, data in self.editor_leftovers(s, old):
            path = os.path.join(directory, name)
            if os.path.isdir(path) or os.path.islink(path):
                continue
            self.write_excluded(path, data, private=not name.endswith("~") and bool(data))
            made.append(name)
        data = s["content"].encode()
        self.model.release(old)
        if s["app"] in ("gedit", "qt"):
            tmp = os.path.join(directory, ".goutputstream-" + s["tag"] if s["app"] == "gedit"
                               else os.path.basename(full) + ".X" + s["tag"][1:5] + "1")
            self.model.excluded_rel.add(os.path.relpath(tmp, self.folder))
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, full)
        else:
            with open(full, "r+b" if old is not None else "wb") as f:
                f.write(data)
                f.truncate()
        self.model.wrote(data, "%s mit %s (Schritt %d)" % (s["path"], s["app"], i))
        self.stats["editor_files"] += len(made)
        return "saved with %s, left %s" % (s["app"], ", ".join(made) or "nothing")

    def write_excluded(self, path: str, data: bytes, private: bool) -> None:
        with open(path, "wb") as f:
            f.write(data)
        self.model.excluded_rel.add(os.path.relpath(path, self.folder))
        if private:
            self.model.private.add(sha1(data))
        self.model.leftovers[path] = sha1(data)

    def step_snapshot(self, i: int, s: dict[str, Any]) -> str:
        """The user copies the whole folder aside with its times (cp -a), marker included."""
        target = self.folder_of(s["name"])
        if not os.path.isdir(self.folder):
            return "noop"
        if os.path.lexists(target):
            shutil.rmtree(target)
        r = subprocess.run(["cp", "-a", self.folder, target], capture_output=True, text=True)
        if r.returncode != 0:
            raise StopRun("cp -a: %s" % r.stderr)
        self.snapshot_of[s["name"]] = self.folder
        self.stats["snapshots"] += 1
        return "snapshot %s of %s" % (s["name"], os.path.basename(self.folder))

    def step_restore(self, i: int, s: dict[str, Any]) -> str:
        """One file, or the whole folder, put back from a snapshot with its old times."""
        snap = self.folder_of(s["name"])
        if not os.path.isdir(snap) or not os.path.isdir(self.folder):
            return "noop"
        self.stats["restores"] += 1
        if s["scope"] == "file":
            return self.restore_file(i, snap, s["path"])
        return self.restore_folder(i, snap, s["scope"])

    def restore_file(self, i: int, snap: str, rel: str) -> str:
        src, dst = os.path.join(snap, rel), self.abs_path(rel)
        data = self.read_regular(src)
        if data is None or os.path.islink(src) or not self.path_is_plain(dst) or os.path.isdir(dst) \
                or os.path.islink(dst):
            return "noop"
        old = self.read_regular(dst)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        r = subprocess.run(["cp", "-a", src, dst], capture_output=True, text=True)
        if r.returncode != 0:
            raise StopRun("cp -a: %s" % r.stderr)
        if old != data:
            self.model.release(old)
            self.restored_content(i, rel, data)
        return "restored %s" % rel + (" (unchanged)" if old == data else "")

    def restored_content(self, i: int, rel: str, data: bytes) -> None:
        """A content put back from a snapshot: a version the service held there before must not
        replace the service's newer one; anything else is the user's again."""
        service = self.service_files()
        self.note_service_versions(service)
        digest = sha1(data)
        if not in_areas(rel) or service.get(rel) == digest:
            return
        if service.get(rel) is not None and digest in self.model.seen_versions.get(rel, ()):
            self.model.stale[rel] = digest
        # The version the index records for the path is no change at all: a newer version from
        # the service replaces it like any synced file.
        if self.index_rows().get(rel) != digest:
            self.model.local_obl.setdefault(digest, "%s zurückgeholt (Schritt %d)" % (rel, i))

    def restore_folder(self, i: int, snap: str, scope: str) -> str:
        """rsync -a --delete (the folder stays, its files are replaced), or rm -rf and cp -a
        (a new folder): the marker comes back with the snapshot's generation."""
        before = self.local_tree()
        for rel, (kind, digest) in before.items():
            if kind == "file":
                self.model.release(self.read_regular(os.path.join(self.folder, rel)))
        if scope == "folder_cp":
            shutil.rmtree(self.folder)
            r = subprocess.run(["cp", "-a", snap, self.folder], capture_output=True, text=True)
        else:
            for dirpath, dirnames, filenames in os.walk(self.folder, topdown=False):
                for name in filenames + dirnames:
                    full = os.path.join(dirpath, name)
                    if not os.path.lexists(os.path.join(snap, os.path.relpath(full, self.folder))) or \
                            os.path.islink(full) != os.path.islink(os.path.join(snap, os.path.relpath(full, self.folder))):
                        if os.path.isdir(full) and not os.path.islink(full):
                            shutil.rmtree(full)
                        else:
                            os.unlink(full)
            r = subprocess.run(["cp", "-a", "--remove-destination", snap + "/.", self.folder + "/"],
                               capture_output=True, text=True)
        if r.returncode != 0:
            raise StopRun("restore: %s" % r.stderr)
        after = self.local_tree()
        for rel in before:
            if rel not in after:
                self.model.removed[rel] = i
        self.model.leftovers = {p: d for p, d in self.model.leftovers.items() if not p.startswith(self.folder + os.sep)}
        for rel, (kind, digest) in after.items():
            if kind != "file":
                continue
            if rel in self.model.excluded_rel:
                self.model.leftovers[os.path.join(self.folder, rel)] = digest
            elif before.get(rel) != (kind, digest):
                self.restored_content(i, rel, self.read_regular(os.path.join(self.folder, rel)) or b"")
        refused = self.restore_refused()
        self.restored = self.folder if refused else None
        return "folder put back (%s)%s" % (scope, ", the engine must refuse it" if refused else "")

    def restore_refused(self) -> bool:
        """Whether the folder as it is now is still the one the index describes: its marker's id
        and generation and its inode against what the index recorded."""
        con = sqlite3.connect(self.index_path(), timeout=10)
        try:
            settings = dict(con.execute("SELECT key, value FROM settings"))
        except sqlite3.Error:
            return False
        finally:
            con.close()
        # After a login chose the folder (the index names no path), the next run takes up
        # whatever the folder holds.
        if not settings.get("folder_id") or settings.get("folder_path") != self.folder:
            return False
        try:
            with open(os.path.join(self.folder, MARKER), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return True
        lines = text.split("\n")
        marker_id = lines[0][len(MARKER_HEADER):] if lines[0].startswith(MARKER_HEADER) else None
        generation = next((int(l.split()[1]) for l in lines if l.startswith("generation ")), 0)
        return marker_id != settings["folder_id"] \
            or generation < int(settings.get("folder_generation") or 0) \
            or os.stat(self.folder).st_ino != int(settings.get("folder_inode") or 0)

    def take_up_restored(self) -> None:
        """A login chose the refused folder again: it is taken up afresh, like a new folder."""
        self.restored = None
        self.indexed_folder = None
        self.model.removed = {}
        self.earned = 0
        self.note_stale_copies()

    def step_sync_writer(self, i: int, s: dict[str, Any]) -> str:
        """A run while another program writes the file: in place, appending, or saving through a
        temporary name renamed over it."""
        full = self.abs_path(s["path"])
        if self.away or not self.path_is_plain(full) or os.path.isdir(full) or os.path.islink(full):
            return self.engine_run(i) + " (no writer)"
        temp = os.path.join(os.path.dirname(full), s["temp"]) if s.get("temp") else None
        if temp:
            self.model.excluded_rel.add(os.path.relpath(temp, self.folder))
        if temp in self.model.leftovers:
            del self.model.leftovers[temp]  # the program saves through that name: it goes
        self.model.stale.pop(s["path"], None)
        writer = Writer(full, s["mode"], s["versions"], temp)
        plan = {"writer": writer, "put_delay_ms": s["put_delay_ms"], "path": s["path"]}
        what = self.engine_run(i, writer=plan)
        self.stats["writers"] += 1
        self.stats["writer_versions"] += len(writer.wrote)
        return "%s; wrote %d of %d versions%s" % (what, len(writer.wrote), len(s["versions"]),
                                                   ", %d on a removed file" % writer.lost if writer.lost else "")

    def writer_done(self, i: int, s_path: str, writer: "Writer") -> None:
        """After the run and the writer: what it overwrote is released, every version it wrote
        is one that existed, the last one (when it landed on a file with a name) must survive."""
        for before in writer.overwrote:
            self.model.release(before)
        for data, named in writer.wrote:
            self.model.written.add(sha1(data))
        if writer.wrote:
            data, named = writer.wrote[-1]
            if named:
                self.model.local_obl[sha1(data)] = "%s vom Schreiber (Schritt %d)" % (s_path, i)
        self.stats["writes_on_removed"] += writer.lost
        # Written in place, the file also changed under its other names (a hard link from outside
        # the folder): that is the program's doing, and from here on what the engine must keep.
        for rel, entry in self.outside_snapshot().items():
            if entry[0] == "file" and entry[2] in writer.inodes:
                self.model.outside[rel] = entry

    def drop_leftovers_under(self, full: str) -> None:
        """The user removed a directory: its leftovers went with it."""
        self.model.leftovers = {p: d for p, d in self.model.leftovers.items() if not p.startswith(full + os.sep)}

    def check_excluded(self, i: int, log: list[dict[str, Any]]) -> None:
        """No excluded name goes up and no leftover's own text reaches the service; a run never
        removes or changes a leftover."""
        m = self.model
        for r in log:
            path = urllib.parse.parse_qs(r["query"]).get("path", [""])[0]
            if r["method"] == "PUT" and path in m.excluded_rel:
                self.violate("ignoriert-hochgeladen", i, "a run sent %s, an excluded name" % path)
        for path, etag in self.service_files().items():
            if (path in m.excluded_rel or etag in m.private) and (path, etag) not in self.reported:
                self.reported.add((path, etag))
                self.violate("ignoriert-hochgeladen", i, "the service holds %s (%s), %s" % (
                    path, etag[:12], "an excluded name" if path in m.excluded_rel else "an editor's private text"))
        if self.away:
            return
        for full, digest in list(m.leftovers.items()):
            if not full.startswith(self.folder + os.sep):
                continue
            data = self.read_regular(full)
            if data is None or sha1(data) != digest:
                self.violate("ignoriert-entfernt", i, "the run %s %s" % (
                    "removed" if data is None else "changed", os.path.relpath(full, self.folder)))
                del m.leftovers[full]

    def check_refused_restored(self, i: int, rc: int, out: str, err: str, log: list[dict[str, Any]],
                               before: tuple, tree_before: dict | None) -> None:
        """A folder put back from a snapshot (an older marker, or a new inode) is not the folder
        last synced: the run refuses before a request and changes nothing."""
        problems = []
        expected = "Der Sync-Ordner " + self.folder + FOLDER_REPLACED
        if rc != 1 or out or expected not in err:
            problems.append("ended with %d %r %r, not the error %r" % (rc, out, err[-300:], expected))
        if log:
            problems.append("sent %d requests (%s %s)" % (len(log), log[0]["method"], log[0]["path"]))
        if (self.index_dump(), self.config_bytes()) != before:
            problems.append("changed the cache index or config.json")
        if tree_before is not None and self.local_tree() != tree_before:
            problems.append("changed the folder")
        if problems:
            self.violate("wiederhergestellt", i, "a run in the folder put back from a snapshot: %s"
                         % "; ".join(problems))
        else:
            self.stats["refused_restored"] += 1

    # --- runs -----------------------------------------------------------------------------

    @staticmethod
    def _fault_key(f: dict[str, Any]) -> tuple:
        return (f.get("method"), f.get("path_prefix"), f.get("logical_path"), f.get("status"),
                f.get("cut_after"))

    def _remaining_faults(self) -> list[tuple]:
        status, body = self.service.call("GET", "/_control/fault")
        return [self._fault_key(f) for f in json.loads(body)]

    def _settle_faults(self, slow: bool) -> set[str]:
        """Works out which armed faults the run used; drops the slowing fault again. Answers
        the paths whose download was told 404."""
        remaining = self._remaining_faults()
        still: list[dict[str, Any]] = []
        gone: set[str] = set()
        for f in self.model.pending_faults:
            key = self._fault_key(f)
            if key in remaining:
                remaining.remove(key)
                still.append(f)
                continue
            self.stats["faults_consumed"] += 1
            if f.get("method") == "GET" and f.get("status") in (403, 404) and f.get("logical_path"):
                # The engine is told the file is gone or forbidden and, as it should, leaves
                # its local copy as it is: that file need not converge until it changes again.
                self.model.fault_exempt.add(f["logical_path"])
                self.model.told[f["logical_path"]] = f["status"]
                if f["status"] == 404:
                    gone.add(f["logical_path"])
        self.model.pending_faults = still
        if slow:
            self.service.clear_faults()
            for f in still:
                self.service.fault(dict(f))
        return gone

    def _wait_for_requests(self, proc: subprocess.Popen, count: int) -> int:
        deadline = time.monotonic() + 30
        seen = 0
        while time.monotonic() < deadline and proc.poll() is None:
            seen = len(self.requests())
            if seen >= count:
                break
            time.sleep(0.01)
        return seen

    def _wait_for_partial(self, proc: subprocess.Popen) -> bool:
        """Until a temporary download file exists. The pinned answer may land on a download the
        service refuses (its error body then hangs instead): one second after the pinning fault
        is used up, the kill goes ahead without a partial file."""
        pin = ("GET", "/api/cloud/file", None, None, None)
        deadline = time.monotonic() + 15
        used_at = None
        while time.monotonic() < deadline and proc.poll() is None:
            if any(os.path.basename(rel).startswith(TEMP_PREFIX) for rel in self.local_tree()):
                return True
            if used_at is None and pin not in self._remaining_faults():
                used_at = time.monotonic()
            if used_at is not None and time.monotonic() - used_at > 1:
                return False
            time.sleep(0.01)
        return False

    def engine_run(self, i: int, plan: dict[str, Any] | None = None, sig: int | None = None,
                   relogin: dict[str, Any] | None = None, writer: dict[str, Any] | None = None) -> str:
        """One `sync`; with a plan slowed down and then signalled, or (relogin) with another
        process logging out or in while it runs, or with a writer at work on a file meanwhile."""
        old_pos = self.config()["last_seen_revision"]
        away = dict(self.away) if self.away else None
        if away:
            index_before, config_before = self.index_dump(), self.config_bytes()
        restored = not away and self.restored == self.folder
        if restored:
            refused_before = (self.index_dump(), self.config_bytes())
            tree_before = None if writer else self.local_tree()
        rev0 = self.revision()
        service_before = self.service_files() if self.model.stale else {}
        self.service.call("DELETE", "/_control/requests")
        if plan and plan.get("mid_download"):
            # The next download announces more bytes than it sends, so the client sits with
            # its temporary file half written until the kill. More than any file holds: a
            # length short of the body would be a service that sends a cut version as whole,
            # which no client can tell from the file itself.
            self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file",
                                "headers": {"Content-Length": str(MID_DOWNLOAD_LENGTH)}})
        if relogin:
            # The feed and the transfers are slow, the login of the other process is not: it
            # lands while the run is under way.
            for prefix in ("/api/cloud/changes", "/api/cloud/file"):
                self.service.fault({"path_prefix": prefix, "delay_ms": plan["delay_ms"], "count": -1})
        elif plan:
            self.service.fault({"path_prefix": SLOW_FAULT_PREFIX, "delay_ms": plan["delay_ms"], "count": -1})
        if writer and writer.get("put_delay_ms"):
            self.service.fault({"method": "PUT", "path_prefix": "/api/cloud/file",
                                "delay_ms": writer["put_delay_ms"], "count": -1})
        if writer:
            writer["writer"].start()
        proc = subprocess.Popen([self.cli, "sync"], env=self.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        what = []
        signalled = False
        try:
            if plan and plan.get("second"):
                self._wait_for_requests(proc, 1)
                second = self.run_cli("sync", timeout=30)
                first_running = proc.poll() is None
                if first_running:
                    if (second.returncode, second.stdout, second.stderr) != (1, "", ALREADY_RUNNING):
                        self.violate("zweiter-lauf", i, "a second sync while one runs answered %d %r %r"
                                     % (second.returncode, second.stdout, second.stderr))
                    else:
                        self.stats["second_refused"] += 1
                        what.append("second run refused")
                else:
                    what.append("second run after the first (inconclusive)")
            if plan and plan.get("mid_download"):
                seen = self._wait_for_partial(proc)
                what.append("partial download %s" % ("seen" if seen else "never came"))
            elif plan:
                seen = self._wait_for_requests(proc, plan["after_requests"])
                time.sleep(plan["extra_ms"] / 1000)
            other = None
            if relogin:
                other = self._other_process(i, proc, relogin)
                what.append(other["what"])
            elif plan:
                if proc.poll() is None:
                    proc.send_signal(sig)
                    signalled = True
                    # The service still finishes the request the client had in flight (it sits
                    # in the injected delay) after a kill, and after a cancel too, which cuts the
                    # transfer off; only then is its state final.
                    proc.wait(timeout=30)
                    time.sleep(plan["delay_ms"] / 1000 + 0.3)
                    what.append(signal.Signals(sig).name if plan.get("mid_download") else "%s after %d requests + %d ms"
                                % (signal.Signals(sig).name, seen, plan["extra_ms"]))
                else:
                    what.append("run ended before the signal")
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.violate("lauf-exit", i, "sync did not end within 60 s")
            return "hung"
        finally:
            if writer:
                writer["writer"].join(timeout=60)
        if writer:
            self.writer_done(i, writer["path"], writer["writer"])
        self.stats["runs"] += 1
        rc = proc.returncode
        if rc == 0 and not relogin:
            self.folder_synced = True
        self.last_err = err
        log = self.requests()
        rev1 = self.revision()
        feed_from = [int(urllib.parse.parse_qs(r["query"]).get("since", ["0"])[0]) for r in log
                     if r["method"] == "GET" and r["path"] == "/api/cloud/changes"]
        if feed_from:
            # The run got past the folder check: the index describes this folder now.
            self.indexed_folder = self.folder
        new_pos = self.config()["last_seen_revision"]
        clean = rc == 0 and not any(line.startswith(ERROR_LINES[0]) for line in err.splitlines())
        # Every feed request counts: a second `sync` may run once the first has ended.
        if self.earned is not None and any(since > self.earned for since in feed_from):
            self.violate("feed-neuer-ordner", i, "a run read the feed from %d, but no run of this folder, "
                         "chosen at login, has recorded more than %d: the entries between never reach it"
                         % (max(feed_from), self.earned))
        elif self.earned is not None and not (other and other["other_place"]) and (new_pos != old_pos or clean):
            # Recorded by this run (or, where the service did not move, confirmed by a clean one).
            self.earned = max(self.earned, new_pos)
        told_gone = self._settle_faults(bool(plan) or bool(writer and writer.get("put_delay_ms")))
        base = feed_from[0] if feed_from else old_pos
        # A login in another process saves the feed position it read when it started: the
        # run's may come before it and be replaced by that older one, which costs only a
        # longer feed next time.
        login_pos = other["config"]["last_seen_revision"] if other and not other["other_place"] else None
        self.check_run(i, rc, out, err, old_pos, base, rev0, rev1, signalled, sig,
                       other_place=bool(other and other["other_place"]), login_pos=login_pos)
        self.check_index_opens(i)
        self.check_outside(i)
        if away:
            self.check_refused_without_folder(i, away, rc, out, err, log, index_before, config_before)
        if restored:
            self.check_refused_restored(i, rc, out, err, log, refused_before, tree_before)
        self.check_excluded(i, log)
        for line in err.splitlines():
            for prefix, key in ((STILL_WRITTEN, "still_written"), (CHANGED_WHILE_SENDING, "changed_while_sending"),
                                (WENT_BACK, "went_back")):
                if line.startswith(prefix):
                    self.stats[key] += 1
        if other:
            self.check_other_process_kept(i, other)
        if self.model.stale:
            self.check_stale_copies(i, service_before, log)
        failed = {line[len(ERROR_LINES[0]):].partition("): ")[0] for line in err.splitlines()
                  if line.startswith(ERROR_LINES[0])}
        self.check_lost_content(i, log, lambda p: self._why_rowless(p, told_gone, failed))
        if rc == -signal.SIGKILL:
            self.stats["killed"] += 1
        elif signalled and rc == 1 and err.endswith(CANCELLED + "\n"):
            self.stats["cancelled"] += 1
        what.append("exit %d" % rc)
        last = err.strip().splitlines()[-1] if err.strip() else ""
        if rc != 0 and last:
            what.append(repr(last[:80]))
        if other:
            what.append(self._after_other_process(i, other))
        return ", ".join(what)

    def _other_process(self, i: int, proc: subprocess.Popen, s: dict[str, Any]) -> dict[str, Any]:
        """While the run is under way: `logout`, or `login` choosing the same or another
        folder, in a process of its own. Answers what config.json must show after the run."""
        target = self.login_target(s.get("folder")) if s["action"] == "login" else None
        target = target or self.folder
        running = proc.poll() is None
        self.folder_synced = False
        if s["action"] == "logout":
            r = self.run_cli("logout")
            ok = r.returncode == 0 and not self.config().get("username")
        else:
            r = self.run_cli("login", "--email", support.ACCOUNT["email"], "--folder", target,
                             stdin=support.ACCOUNT["app_password"] + "\n")
            ok = r.returncode == 0 and self.config().get("local_folder") == target
        if not ok:
            self.violate("login", i, "%s while a run is under way ended with %d: %r"
                         % (s["action"], r.returncode, r.stderr[-300:]))
        during = running and proc.poll() is None
        if during:
            self.stats["other_process"] += 1
        # The login prepared its folder; from here on no run may change it.
        self.model.outside = self.outside_snapshot()
        name = os.path.basename(target)
        return {"action": s["action"], "target": target, "config": self.config(), "ok": ok,
                "other_place": s["action"] == "logout" or target != self.folder,
                "what": "%s%s %s the run" % (s["action"], "" if s["action"] == "logout" else " (%s)" % name,
                                             "during" if during else "after")}

    def _after_other_process(self, i: int, other: dict[str, Any]) -> str:
        """The world goes on from what the other process did."""
        if other["action"] == "logout":
            # Signed out, a run must refuse without a request, and config.json stays as it is.
            before = self.config_bytes()
            self.service.call("DELETE", "/_control/requests")
            r = self.run_cli("sync")
            if r.returncode != 1 or r.stdout or self.requests() or self.config_bytes() != before:
                self.violate("abgemeldet", i, "a run after the logout ended with %d %r %r, %d requests, "
                             "config.json %s" % (r.returncode, r.stdout, r.stderr[-200:], len(self.requests()),
                                                 "unchanged" if self.config_bytes() == before else "changed"))
            signed_in = self.login(i, self.folder)
            self.model.outside = self.outside_snapshot()
            return "signed in again" if signed_in else "could not sign in again"
        if other["ok"] and other["target"] != self.folder:
            self.switch_folder(other["target"])
            self.model.outside = self.outside_snapshot()
            return "now syncing %s" % os.path.basename(self.folder)
        return "same folder"

    def check_stale_copies(self, i: int, before: dict[str, str], log: list[dict[str, Any]]) -> None:
        """An older copy in the folder never replaces the service's version (but for a
        create-only upload the service ignored)."""
        service = self.service_files()
        tree = self.local_tree()
        for rel, digest in list(self.model.stale.items()):
            if service.get(rel) == digest and before.get(rel) not in (None, digest):
                puts = [r for r in log if r["method"] == "PUT"
                        and urllib.parse.parse_qs(r["query"]).get("path") == [rel]]
                if not self.model.honour_create_only and puts and all(
                        header(r, "If-Match") is None and header(r, "If-None-Match") == "*" for r in puts):
                    self.findings.append("step %d: the older copy of %s went up with If-None-Match: *, which "
                                         "the service ignored, over its version (the file had no index row)"
                                         % (i, rel))
                else:
                    self.violate("alte-kopie-hochgeladen", i, "the older copy of %s (%s) replaced the service's "
                                 "version %s" % (rel, digest[:12], before[rel][:12]))
            if service.get(rel) == digest or tree.get(rel, (None, None))[1] != digest:
                del self.model.stale[rel]

    def check_other_process_kept(self, i: int, other: dict[str, Any]) -> None:
        """The run ends with config.json as the other process left it: a run records its feed
        position only for the account and folder config.json still names."""
        now = self.config()
        expected = dict(other["config"])
        if not other["other_place"]:
            expected["last_seen_revision"] = now.get("last_seen_revision")
        if now != expected:
            changed = sorted(k for k in set(now) | set(expected) if now.get(k) != expected.get(k))
            self.violate("konfiguration", i, "after %s in another process the run left config.json with %s: "
                         "%r instead of %r" % (other["action"], changed, {k: now.get(k) for k in changed},
                                               {k: expected.get(k) for k in changed}))

    def check_refused_without_folder(self, i: int, away: dict[str, Any], rc: int, out: str, err: str,
                                     log: list[dict[str, Any]], index_before: dict, config_before: bytes) -> None:
        """With the folder away (missing, or an empty stand-in at its path) a run must refuse
        before it touches the service, the index, the feed position or the folder's path."""
        problems = []
        expected = (FOLDER_MISSING + self.folder) if not away["standin"] else \
            ("Der Sync-Ordner " + self.folder + FOLDER_REPLACED)
        if rc != 1 or out or expected not in err:
            problems.append("ended with %d %r %r, not the error %r" % (rc, out, err[-300:], expected))
        if log:
            problems.append("sent %d requests (%s %s)" % (len(log), log[0]["method"], log[0]["path"]))
        if self.index_dump() != index_before:
            problems.append("changed the cache index")
        if self.config_bytes() != config_before:
            problems.append("changed config.json")
        if away["standin"]:
            if not os.path.isdir(self.folder) or os.listdir(self.folder):
                problems.append("put %r into the stand-in" % (sorted(os.listdir(self.folder))[:5]
                                                              if os.path.isdir(self.folder) else "?"))
        elif os.path.lexists(self.folder):
            problems.append("created the missing folder (%r)" % sorted(os.listdir(self.folder))[:5])
        if problems:
            self.violate("ordner-weg", i, "a run with the folder %s: %s"
                         % ("replaced by an empty stand-in" if away["standin"] else "missing", "; ".join(problems)))
        else:
            self.stats["refused_away"] += 1

    # --- checks -----------------------------------------------------------------------------

    def violate(self, invariant: str, step: int, text: str) -> None:
        self.violations.append(Violation(invariant, step, text))

    def check_run(self, i: int, rc: int, out: str, err: str, old_pos: int, base: int, rev0: int, rev1: int,
                  signalled: bool, sig: int | None, other_place: bool = False,
                  login_pos: int | None = None) -> None:
        """base: where the run read the feed from; below old_pos for a folder taken up afresh.
        other_place: another process logged out or chose another folder meanwhile, so the
        feed position is whatever it left (checked by check_other_process_kept). login_pos: the
        position a login in another process saved during the run."""
        status = self.run_cli("status", "--json")
        try:
            shown = json.loads(status.stdout)
        except ValueError:
            self.violate("status", i, "status --json printed %r" % status.stdout)
            return
        if status.returncode != 0 or shown != self.config():
            self.violate("status", i, "status --json %r differs from config.json" % shown)
        pos = shown["last_seen_revision"]
        lines = err.splitlines()
        errors = sum(1 for l in lines if l.startswith(ERROR_LINES))
        remote_errors = sum(1 for l in lines if l.startswith(ERROR_LINES[0]))
        skips = sum(1 for l in lines if l.startswith(SKIP_LINES))
        kept = (old_pos, base) if login_pos is None else (old_pos, base, login_pos)
        if not other_place and (pos > rev1 or pos < min(kept)):
            self.violate("feed-position", i, "position %d outside %d..%d" % (pos, min(kept), rev1))
        killed = signalled and sig == signal.SIGKILL and rc == -signal.SIGKILL
        # A SIGINT or SIGTERM that came while no run was going that it could cancel (before the
        # run began or after it ended) ends the program at once with the shell's status for it;
        # what a run recorded stays as a kill leaves it.
        ended_by_signal = signalled and sig in (signal.SIGINT, signal.SIGTERM) and rc == 128 + sig
        if killed or ended_by_signal:
            if not other_place and pos not in (*kept, rev0):
                self.violate("feed-position", i, "after signal %d the position is %d, not %d or %d"
                             % (sig, pos, old_pos, rev0))
            return
        if rc not in (0, 1):
            self.violate("lauf-exit", i, "sync ended with %d: %r" % (rc, err[-300:]))
            return
        if rc == 0:
            m = SUMMARY.match(out)
            if not m:
                self.violate("lauf-ausgabe", i, "summary %r" % out)
                return
            processed, skipped, failed = map(int, m.groups())
            expected = (rev0 - base) + (rev1 - rev0)
            # An upload whose answer was lost (a cut response to an empty body) added its
            # revision, yet the client counts it as an error.
            upload_errors = sum(1 for l in lines if l.startswith(ERROR_LINES[1]))
            if (skipped, failed) != (skips, errors) or not expected - upload_errors <= processed <= expected:
                self.violate("lauf-ausgabe", i, "summary %r, but %d feed entries + %d uploads, %d skip and "
                             "%d error lines" % (out.strip(), rev0 - base, rev1 - rev0, skips, errors))
            # With failed entries the position stays where they come again; a folder taken up
            # afresh may keep the old one or go back to where it read from.
            want = kept if remote_errors else (rev0,) if login_pos is None else (rev0, login_pos)
            if not other_place and pos not in want:
                self.violate("feed-position", i, "position %d after a run with %d failed entries; expected %s"
                             % (pos, remote_errors, " or ".join(map(str, want))))
            return
        if out:
            self.violate("lauf-ausgabe", i, "a failed run printed %r" % out)
        if not lines:
            self.violate("lauf-ausgabe", i, "a failed run said nothing")
        elif lines[-1] == CANCELLED and not signalled:
            self.violate("lauf-ausgabe", i, "cancelled without a signal")
        if not other_place and pos not in (*kept, rev0):
            self.violate("feed-position", i, "after a failed run the position is %d, not %d or %d" % (pos, old_pos, rev0))

    def check_index_opens(self, i: int) -> None:
        try:
            con = sqlite3.connect(self.index_path(), timeout=10)
            try:
                result = con.execute("PRAGMA integrity_check").fetchall()
                con.execute("SELECT relative_path, etag FROM entries").fetchall()
            finally:
                con.close()
        except sqlite3.Error as e:
            self.violate("index", i, "cache_index.db: %s" % e)
            return
        if result != [("ok",)]:
            self.violate("index", i, "integrity_check: %r" % result)

    def check_outside(self, i: int) -> None:
        now = self.outside_snapshot()
        if now != self.model.outside:
            changed = sorted(k for k in set(now) | set(self.model.outside) if now.get(k) != self.model.outside.get(k))
            self.violate("ausserhalb", i, "outside the folder changed: %s" % changed[:10])

    def _feed_deleted(self, path: str) -> bool:
        parts = path.split("/")
        return any("/".join(parts[:n]) in self.model.feed_deleted for n in range(1, len(parts) + 1))

    def _why_rowless(self, path: str, told_gone: set[str], failed: set[str]) -> str | None:
        if path in told_gone or self.model.told.get(path) == 404:
            return "its download had been answered 404, which drops the row"
        if self.model.told.get(path) == 403:
            return "its download had been answered 403 and skipped, so the file never got a row"
        if self._feed_deleted(path):
            return "a deletion in the feed dropped the row and kept the unsynced local file"
        if path in failed:
            # The engine holds such a file back until the run that retries the entry.
            return None
        if path in self.model.nofeed:
            return "the service's version came without a feed entry"
        return "the client never had that version"

    def check_lost_content(self, i: int, log: list[dict[str, Any]] | None = None, why=None) -> None:
        local = self.local_digests()
        files = self.service_files()
        self.note_service_versions(files)
        service = set(files.values())
        for path, etag in sorted(files.items()):
            if etag not in self.model.written and (path, etag) not in self.reported:
                self.reported.add((path, etag))
                data = self.service_content(path) or b""
                self.violate("nie-geschrieben", i, "the service holds at %s a version nobody wrote (%s, %d bytes, "
                             "begins %r)" % (path, etag[:12], len(data), data[:40]))
        for digest, where in list(self.model.local_obl.items()):
            if digest not in local and digest not in service:
                hidden = [rel for rel, (kind, d) in self.local_tree().items()
                          if d == digest and os.path.basename(rel).startswith(TEMP_PREFIX)]
                self.violate("inhalt-verloren", i, "the user's content from %s is neither in the folder nor "
                             "on the service%s" % (where, " (only under the program's temporary name %s, which "
                                                   "the next run removes)" % hidden[0] if hidden else ""))
                self.model.local_obl.pop(digest)
        for digest, where in list(self.model.svc_obl.items()):
            if digest in local or digest in service:
                continue
            path = self.model.svc_obl_path.get(digest)
            puts = [r for r in (log or []) if r["method"] == "PUT"
                    and urllib.parse.parse_qs(r["query"]).get("path") == [path]
                    and header(r, "If-Match") is None]
            bare = [r for r in puts if header(r, "If-None-Match") is None]
            ignored = [r for r in puts if header(r, "If-None-Match") == "*" and not self.model.honour_create_only]
            reason = why(path) if why else "?"
            if bare:
                self.violate("upload-ohne-bedingung", i, "the service's content from %s was replaced by an upload "
                             "without If-Match or If-None-Match (%s)" % (where, reason or "its download failed "
                                                                         "earlier in the run"))
            elif ignored and reason is None:
                self.violate("dienst-inhalt-verloren", i, "the service's content from %s was replaced by an "
                             "upload without If-Match in the run whose download of it failed" % where)
            elif ignored:
                self.findings.append("step %d: the service's content from %s was replaced by an upload with "
                                     "If-None-Match: *, which the service ignored, of a local file without "
                                     "index row (%s)" % (i, where, reason))
            else:
                self.violate("dienst-inhalt-verloren", i, "the service's content from %s is neither on the "
                             "service nor in the folder" % where)
            self.model.svc_obl.pop(digest)
            self.model.svc_obl_path.pop(digest, None)

    def check_step(self, i: int, step: dict[str, Any]) -> None:
        if step["kind"] not in RUN_STEPS:
            self.check_lost_content(i)

    # --- settling ------------------------------------------------------------------------------

    def state(self) -> tuple:
        return (sorted(self.local_tree().items()), sorted(self.service_files().items()),
                self.config()["last_seen_revision"], sorted(self.index_rows().items()))

    def settle(self) -> None:
        """Runs without new steps until two runs in a row change nothing, then checks that
        both sides agree."""
        self.service.clear_faults()
        self.model.pending_faults = []
        if self.away:
            self.step_folder_back(-1, {})
            self.model.outside = self.outside_snapshot()
        if self.restored == self.folder and self.login(-1, self.folder):
            # The user chooses the folder put back from a snapshot again.
            self.switch_folder(self.folder)
            self.model.outside = self.outside_snapshot()
        before = self.state()
        quiet = 0
        for n in range(SETTLE_RUNS):
            self.engine_run(-1)
            now = self.state()
            quiet = quiet + 1 if now == before else 0
            if COLLISION in self.last_err:
                # Conflict copies are named to the second and never overwrite one another: a
                # second conflict on the same file within that second waits for a later run.
                # Two such runs in one second change nothing, yet are not settled.
                quiet = 0
                time.sleep(1.05 - time.time() % 1)
            before = now
            if quiet == 2:
                break
        else:
            self.violate("konvergenz", -1, "still changing after %d runs without new steps" % SETTLE_RUNS)
        self.check_settled()

    def check_settled(self) -> None:
        tree = self.local_tree()
        service = self.service_files()
        rows = self.index_rows()
        for rel in tree:
            if os.path.basename(rel).startswith(TEMP_PREFIX):
                self.violate("temp-datei", -1, "%s survived a settled state" % rel)
        m = self.model
        for path, etag in sorted(service.items()):
            if not in_areas(path) or path in m.fault_exempt:
                continue
            kind, digest = tree.get(path, (None, None))
            if kind is None:
                removed = m.removed.get(path)
                if removed is not None and (removed > m.feed_write.get(path, -1) or rows.get(path) == etag):
                    continue  # the user deleted it locally; local deletions stay local
                if path in m.nofeed and path not in rows:
                    continue  # the engine was never told about this version and never had the file
                self.violate("dienst-datei-fehlt", -1, "%s is on the service but not in the folder "
                             "(index row %s, service %s)" % (path, rows.get(path), etag))
            elif path in m.nofeed:
                continue  # a change without feed entry: the local copy may stay at the old version
            elif kind in ("file", "link") and digest != etag:
                self.violate("dienst-datei-anders", -1, "%s differs: local %s, service %s" % (path, digest, etag))
        for rel, (kind, digest) in sorted(tree.items()):
            if kind != "file" or not in_areas(rel) or digest not in m.local_obl:
                continue
            if service.get(rel) != digest:
                self.violate("nicht-hochgeladen", -1, "the user's change %s at %s is not on the service (%s)"
                             % (m.local_obl[digest], rel, service.get(rel)))
        for rel, etag in sorted(rows.items()):
            kind, digest = tree.get(rel, (None, None))
            if kind in ("file", "link") and digest is not None and digest != etag:
                self.violate("index-zeile", -1, "row %s has tag %s, the file %s" % (rel, etag, digest))


_libc = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2


def _renameat2(old: str, new: str, flags: int) -> None:
    if _libc.renameat2(_AT_FDCWD, os.fsencode(old), _AT_FDCWD, os.fsencode(new), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), new)


def save_by_rename(temp: str, full: str) -> bytes:
    """Puts the temporary file at `full` as an editor's save does (the end state of
    os.replace) and answers what it replaced, known for certain: the run may put the service's
    version at that name between any reading beforehand and the rename, and a model that
    recorded the version read before would count that one as lost by the program."""
    while True:
        try:
            _renameat2(temp, full, _RENAME_EXCHANGE)
        except FileNotFoundError:
            try:
                _renameat2(temp, full, _RENAME_NOREPLACE)
                return b""
            except FileExistsError:
                continue  # the name filled up meanwhile: exchange with what is there now
        break
    # What stood at the name is now at the temporary name.
    if os.path.isdir(temp) and not os.path.islink(temp):
        _renameat2(temp, full, _RENAME_EXCHANGE)  # a directory: as os.replace, refuse
        raise IsADirectoryError(full)
    try:
        with open(temp, "rb") as f:
            before = f.read()
    except OSError:
        before = b""
    os.unlink(temp)
    return before


class Writer(threading.Thread):
    """Another program writing one file while a run goes on: each version after its pause, in
    place (the same file, rewritten from its start), appended, or saved through a temporary
    name renamed over the file. Records what it overwrote and what each version left in the
    file, and whether the file still had a name when the version was in it."""

    def __init__(self, full: str, mode: str, versions: list[dict[str, Any]], temp: str | None):
        super().__init__(daemon=True)
        self.full, self.mode, self.versions, self.temp = full, mode, versions, temp
        self.wrote: list[tuple[bytes, bool]] = []
        self.overwrote: list[bytes] = []
        self.inodes: set[int] = set()  # the files it wrote into
        self.lost = 0
        self.error: str | None = None

    def run(self) -> None:
        try:
            os.makedirs(os.path.dirname(self.full), exist_ok=True)
            for v in self.versions:
                time.sleep(v["pause_ms"] / 1000)
                self.write_one(expand(v["content"], v["size"]))
        except OSError as e:  # the directory may go (a deletion from the service): the program gives up
            self.error = str(e)

    def write_one(self, data: bytes) -> None:
        if self.mode == "rename_save":
            with open(self.temp, "wb") as f:
                f.write(data)
            before = save_by_rename(self.temp, self.full)
            self.overwrote.append(before)
            self.wrote.append((data, True))
            return
        fd = os.open(self.full, os.O_RDWR | os.O_CREAT, 0o644)
        with os.fdopen(fd, "r+b") as f:
            before = f.read()
            if self.mode == "append":
                f.write(data)
                whole = before + data
            else:
                f.seek(0)
                f.write(data)
                f.truncate()
                whole = data
            f.flush()
            st = os.fstat(f.fileno())
            named = st.st_nlink > 0
            self.inodes.add(st.st_ino)
        self.overwrote.append(before)
        self.wrote.append((whole, named))
        self.lost += not named

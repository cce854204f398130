"""The history a seed stands for: a list of concrete steps, chosen by random.Random(seed) alone.

Nothing here looks at the folder, the service or the clock, so one seed always yields the same
history; what the engine made of it (which files exist, where a kill landed) is recorded while
it runs. Steps name their paths and contents outright, so that any subset of a history can be
replayed on its own while it is being shrunk: a step whose file is missing turns into a no-op.
"""

from __future__ import annotations

import random
from typing import Any

OWN_USER_ID = 7

FILE_NAMES = [
    "Bericht.txt", "Grüße an Jürgen.md", "Übersicht 2024.csv", "notiz", ".versteckt",
    "ß und ö.txt", "Angebot (final).pdf", "zwei  Leerzeichen.txt", "Ärger.log", "plan.v2.txt",
    "Änderung.TXT", "x",
]
DIR_NAMES = ["Projekte", "Ordner A", "Tief/Unter Ordner", "Éxport", "Ablage/2024/März"]
# Places in the folder that are not one of the two areas: the engine must leave them alone.
ROOT_DIRS = ["", "Privat", "companyX"]
FOREIGN_AREAS = ["user/8", "user"]
WORDS = ["Grüße", "Straße", "Öl", "Äpfel", "über", "naïve", "Zürich", "Daten", "ok", "€ 12,50",
         "Tab\there", "Zeile\n", "  ", "ÄÖÜäöüß", "x", "—", "日本"]

OUTSIDE_TARGETS = ["@outside/Notizen.txt", "@outside/Adressen.csv"]

# Step kinds and how often a history draws them. The classic moves keep their list as it was,
# so that a seed found with them (REGRESSION_SEEDS) still stands for the same history.
CLASSIC_WEIGHTS = [
    ("write", 20), ("delete", 5), ("rename", 5), ("truncate", 3), ("hardlink", 3),
    ("write_link", 4), ("symlink", 1), ("rmdir", 2), ("resolve", 3),
    ("both_edit", 5), ("svc_write", 15), ("svc_restore", 2), ("svc_delete", 5), ("svc_rmdir", 2), ("svc_mkdir", 1),
    ("sync", 14), ("sync_cancel", 4), ("sync_kill", 4), ("fault", 6),
]
# Moves around the folder and the configuration: the folder vanishes or an empty stand-in
# takes its place for a while; the user makes a copy of it; a login chooses another folder
# (a new one, a copy holding older versions, the first one again); another process logs out
# or in while a run is under way; the service stops or starts honouring If-None-Match: *.
FOLDER_WEIGHTS = [
    ("folder_away", 2), ("folder_copy", 2), ("login_folder", 2), ("sync_relogin", 3), ("svc_create_only", 1),
]
# The live folder: another program writes a file while a run reads it (in place, appending, or
# saving through a temporary name renamed over it); editors leave swap, lock, backup and
# partial files beside the user's; the user takes a snapshot of the folder and later puts one
# file or the whole folder (marker included) back from it.
LIVE_WEIGHTS = [("sync_writer", 6), ("editor", 4), ("snapshot", 2), ("restore", 4)]
WEIGHTS = CLASSIC_WEIGHTS + FOLDER_WEIGHTS + LIVE_WEIGHTS
MOVES = {"classic": CLASSIC_WEIGHTS, "folder": CLASSIC_WEIGHTS + FOLDER_WEIGHTS, "all": WEIGHTS}
# Folders below HOME a login may choose besides the first one ("Cloud"); the copies exist only
# once a folder_copy step made them.
OTHER_FOLDERS = ["Cloud neu", "Sicherung 1", "Sicherung 2"]
COPIES = ["Sicherung 1", "Sicherung 2"]
SNAPSHOTS = ["Schnappschuss 1", "Schnappschuss 2"]
# Programs whose leftovers an editor step leaves beside the file it saves (world.py names them).
EDITORS = ["vim", "emacs", "gedit", "kate", "libreoffice", "word", "firefox", "chromium", "qt"]
# Pauses of a writer before each of its versions: some shorter than the settle time, some longer,
# so that a version may also land while the run reads or uploads the file.
WRITER_PAUSES_MS = [0, 20, 100, 400, 1500, 2200, 2500]
# Mostly small; a large one outlasts the socket's buffers, so that its upload still reads the
# file when the next version lands.
WRITER_SIZES = [0, 0, 0, 0, 200_000, 1_000_000, 3_000_000, 12_000_000]
ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


class Generator:
    def __init__(self, seed: int, moves: str = "all"):
        self.rng = random.Random(seed)
        self.weights = MOVES[moves]
        self.counter = 0
        # Steps left until a vanished folder comes back (0: it is in place).
        self.away_left = 0
        self.pending: list[dict[str, Any]] = []
        rng = self.rng
        names = rng.sample(FILE_NAMES, 5)
        dirs = rng.sample(DIR_NAMES, 2)
        # A small set of paths per seed, so that both sides keep meeting on the same files.
        self.area_paths: list[str] = []
        for area, count in (("company", 5), ("user/%d" % OWN_USER_ID, 4)):
            for _ in range(count):
                d = rng.choice([""] + dirs)
                self.area_paths.append("/".join(p for p in (area, d, rng.choice(names)) if p))
        self.area_paths = sorted(set(self.area_paths))
        self.root_paths = sorted({"/".join(p for p in (rng.choice(ROOT_DIRS), rng.choice(names)) if p)
                                  for _ in range(2)})
        self.foreign_paths = ["%s/%s" % (rng.choice(FOREIGN_AREAS), rng.choice(names))]
        self.dirs = sorted({"%s/%s" % (area, d.split("/")[0])
                            for area in ("company", "user/%d" % OWN_USER_ID) for d in dirs})
        self.link_names = ["@outside/links/Verknüpfung 1.txt", "@outside/links/v2", "Verknüpfung im Wurzelordner.txt"]
        self.links: dict[str, str] = {}
        self.service_contents: dict[str, list[str]] = {}
        # Snapshots taken so far; a restore needs one. No draw here: the histories of the older
        # move sets must stay what they were.
        self.snapshots: set[str] = set()

    def content(self, side: str) -> str:
        self.counter += 1
        rng = self.rng
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))
        body = "%s%d|%s" % (side, self.counter, text)
        if rng.random() < 0.1:
            # A larger body gives a cut transfer something to cut and a kill something to hit.
            body += ("|" + text) * rng.randint(200, 3000)
        return body

    def local_path(self) -> str:
        r = self.rng.random()
        if r < 0.8:
            return self.rng.choice(self.area_paths)
        if r < 0.95:
            return self.rng.choice(self.root_paths)
        return self.rng.choice(self.foreign_paths)

    def step(self) -> dict[str, Any]:
        if self.pending:
            return self.pending.pop(0)
        if self.away_left:
            self.away_left -= 1
            if not self.away_left:
                return {"kind": "folder_back"}
        return self.make(self.draw_kind())

    def draw_kind(self) -> str:
        while True:
            kind = self.rng.choices([k for k, _ in self.weights], [w for _, w in self.weights])[0]
            # While the folder is away the user cannot reach it, nor choose or copy it.
            if self.away_left and kind in ("folder_away", "login_folder", "folder_copy", "snapshot", "restore"):
                continue
            if kind == "restore" and not self.snapshots:
                continue
            return kind

    def make(self, kind: str) -> dict[str, Any]:
        rng = self.rng
        if kind == "folder_away":
            # Gone for a few steps, the first of them always a run.
            self.away_left = rng.randint(2, 6)
            self.pending.append({"kind": "sync"})
            return {"kind": kind, "standin": rng.random() < 0.5}
        if kind == "folder_copy":
            return {"kind": kind, "name": rng.choice(COPIES)}
        if kind == "login_folder":
            return {"kind": kind, "folder": rng.choice(["Cloud"] + OTHER_FOLDERS)}
        if kind == "sync_relogin":
            action = rng.choice(["logout", "login", "login"])
            folder = rng.choice(["Cloud"] + OTHER_FOLDERS) if action == "login" and rng.random() < 0.5 else None
            delay = rng.choice([120, 200, 300])
            # Early, so that the other process mostly acts while the run is still under way.
            return {"kind": kind, "action": action, "folder": folder, "after_requests": rng.randint(1, 2),
                    "extra_ms": rng.randint(0, delay), "delay_ms": delay}
        if kind == "svc_create_only":
            return {"kind": kind, "honour": rng.random() < 0.5}
        if kind in ("sync_writer", "editor", "snapshot", "restore"):
            return self.make_live(kind)
        if kind == "write":
            return {"kind": kind, "path": self.local_path(), "content": self.content("L"),
                    "mode": rng.choice(["inplace", "inplace", "replace"])}
        if kind == "delete":
            return {"kind": kind, "path": self.local_path()}
        if kind == "rename":
            src = self.local_path()
            dst = self.local_path()
            if dst == src or rng.random() < 0.5:
                # Mostly onto a fresh name in the same folder, the way people rename.
                base, _, name = src.rpartition("/")
                dst = (base + "/" if base else "") + "neu " + name
            return {"kind": kind, "src": src, "dst": dst}
        if kind == "truncate":
            return {"kind": kind, "path": self.local_path(), "keep": rng.choice([0, 3, 6, 10, 25])}
        if kind == "hardlink":
            link = rng.choice(self.link_names)
            target = rng.choice(self.area_paths)
            self.links[link] = target
            return {"kind": kind, "target": target, "link": link}
        if kind == "write_link":
            if not self.links:
                return self.make(self.draw_kind())
            link = rng.choice(sorted(self.links))
            return {"kind": kind, "link": link, "target": self.links[link], "content": self.content("L")}
        if kind == "symlink":
            base = rng.choice(self.area_paths).rpartition("/")[0]
            return {"kind": kind, "path": base + "/Link " + rng.choice(["a", "b"]),
                    "target": rng.choice(OUTSIDE_TARGETS)}
        if kind == "rmdir":
            return {"kind": kind, "path": rng.choice(self.dirs)}
        if kind == "resolve":
            return {"kind": kind, "path": rng.choice(self.area_paths),
                    "action": rng.choice(["delete", "keep_mine"])}
        if kind == "both_edit":
            path = rng.choice(self.area_paths)
            content = self.content("S")
            self.service_contents.setdefault(path, []).append(content)
            return {"kind": kind, "path": path, "local": self.content("L"), "service": content,
                    "feed": rng.random() < 0.5, "local_first": rng.random() < 0.5}
        if kind in ("svc_write", "svc_restore"):
            path = rng.choice(self.area_paths)
            earlier = self.service_contents.get(path, [])
            if kind == "svc_restore" and earlier:
                content = rng.choice(earlier)
            else:
                kind = "svc_write"
                content = self.content("S")
                self.service_contents.setdefault(path, []).append(content)
            return {"kind": kind, "path": path, "content": content, "feed": rng.random() < 0.85}
        if kind == "svc_delete":
            return {"kind": kind, "path": rng.choice(self.area_paths), "feed": rng.random() < 0.8}
        if kind == "svc_rmdir":
            return {"kind": kind, "path": rng.choice(self.dirs), "feed": rng.random() < 0.8}
        if kind == "svc_mkdir":
            return {"kind": kind, "path": rng.choice(self.dirs)}
        if kind == "sync":
            return {"kind": kind}
        if kind in ("sync_cancel", "sync_kill"):
            delay = rng.choice([120, 200, 300])
            step = {"kind": kind, "after_requests": rng.randint(1, 6), "extra_ms": rng.randint(0, delay),
                    "delay_ms": delay}
            if kind == "sync_cancel":
                step["second"] = rng.random() < 0.5
            else:
                step["mid_download"] = rng.random() < 0.4
            return step
        if kind == "fault":
            return {"kind": kind, "fault": self.fault()}
        raise AssertionError(kind)

    def make_live(self, kind: str) -> dict[str, Any]:
        rng = self.rng
        if kind == "sync_writer":
            path = rng.choice(self.area_paths) if rng.random() < 0.9 else rng.choice(self.root_paths)
            mode = rng.choice(["inplace", "inplace", "append", "rename_save"])
            versions = [{"pause_ms": rng.choice(WRITER_PAUSES_MS), "content": self.content("L"),
                         "size": rng.choice(WRITER_SIZES)} for _ in range(rng.randint(2, 4))]
            step = {"kind": kind, "path": path, "mode": mode, "versions": versions,
                    # Uploads held back before their body is read, so that a version may land
                    # while the run sends the file.
                    "put_delay_ms": rng.choice([0, 0, 150, 400, 1000])}
            if mode == "rename_save":
                step["temp"] = self.temp_name(path.rpartition("/")[2])
            return step
        if kind == "editor":
            path = rng.choice(self.area_paths) if rng.random() < 0.9 else rng.choice(self.root_paths)
            name = path.rpartition("/")[2]
            apps = [a for a in EDITORS if a != "qt" or name.find(".") > 0]
            return {"kind": kind, "path": path, "app": rng.choice(apps), "content": self.content("L"),
                    "unsaved": self.content("P"), "tag": "".join(rng.choice(ALNUM) for _ in range(6))}
        if kind == "snapshot":
            name = rng.choice(SNAPSHOTS)
            self.snapshots.add(name)
            return {"kind": kind, "name": name}
        scope = rng.choice(["file", "file", "folder_rsync", "folder_cp"])
        step = {"kind": kind, "name": rng.choice(sorted(self.snapshots)), "scope": scope,
                "path": rng.choice(self.area_paths)}
        if scope != "file":
            # A run meets the restored folder; later the user chooses it again at login.
            self.pending.extend([{"kind": "sync"}] * rng.randint(1, 2) + [{"kind": "login_folder", "folder": None}])
        return step

    def temp_name(self, name: str) -> str:
        """The temporary name a program saves through before it renames it over `name`."""
        rng = self.rng
        choices = ["gio", "firefox", "chromium"] + (["qt"] if name.find(".") > 0 else [])
        program = rng.choice(choices)
        tag = "".join(rng.choice(ALNUM) for _ in range(6))
        if program == "gio":
            return ".goutputstream-" + tag
        if program == "firefox":
            return name + ".part"
        if program == "chromium":
            return name + ".crdownload"
        # QSaveFile: six letters and digits of at least two kinds.
        return name + "." + rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + tag[1:5] + rng.choice("0123456789")

    def fault(self) -> dict[str, Any]:
        rng = self.rng
        path = rng.choice(self.area_paths)
        choice = rng.choice(["get500", "getcut", "get404", "get403", "put500", "putcut", "put404",
                             "changes500", "changescut"])
        file = "/api/cloud/file"
        if choice == "get500":
            f = {"method": "GET", "path_prefix": file, "status": 500}
        elif choice == "getcut":
            f = {"method": "GET", "path_prefix": file, "cut_after": rng.randint(0, 12)}
        elif choice in ("get404", "get403"):
            # Always aimed at one path: the tester must know which file the answer was about.
            return {"method": "GET", "path_prefix": file, "status": int(choice[3:]), "logical_path": path}
        elif choice == "put500":
            f = {"method": "PUT", "path_prefix": file, "status": 500}
        elif choice == "putcut":
            f = {"method": "PUT", "path_prefix": file, "cut_after": rng.randint(0, 12)}
        elif choice == "put404":
            f = {"method": "PUT", "path_prefix": file, "status": 404}
        elif choice == "changes500":
            return {"method": "GET", "path_prefix": "/api/cloud/changes", "status": 500}
        else:
            return {"method": "GET", "path_prefix": "/api/cloud/changes", "cut_after": rng.randint(0, 30)}
        if rng.random() < 0.6:
            f["logical_path"] = path
        return f


def generate(seed: int, steps: int, moves: str = "all") -> list[dict[str, Any]]:
    """moves: "all"; "folder" for the moves before the live folder moves came, "classic" for
    those before the folder moves came."""
    gen = Generator(seed, moves)
    return [gen.step() for _ in range(steps)]


def describe(step: dict[str, Any]) -> str:
    """One line per step, short enough to read a whole history at a glance."""
    parts = [step["kind"]]
    for key, value in step.items():
        if key == "kind":
            continue
        if isinstance(value, str) and len(value) > 40:
            value = value[:30] + "…(%d chars)" % len(value)
        elif key == "versions":
            value = ["%d ms: %s" % (v["pause_ms"], v["size"] or len(v["content"])) for v in value]
        parts.append("%s=%r" % (key, value))
    return " ".join(parts)

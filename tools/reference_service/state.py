"""In-memory state of the reference service: accounts, tokens, files, change feeds.

Contents live in blob files on disk so that gigabyte uploads never sit in memory; only
the index (path -> tag, size, blob file) is kept here. One lock guards everything; it is
held only for dictionary work, never while bytes travel over a socket.
"""

from __future__ import annotations

import collections
import dataclasses
import datetime
import os
import secrets
import threading
import uuid
from typing import Any

from faults import Fault

MAX_RECORDED_REQUESTS = 100_000


class ControlError(Exception):
    """A control request that cannot be carried out; becomes a 400 answer."""


@dataclasses.dataclass(frozen=True)
class Account:
    email: str
    app_password: str
    customer_id: int
    user_id: int
    display_name: str = ""
    customer_name: str = ""
    # Tokens named in the accounts file survive a reset, so a demo can keep working.
    fixed_tokens: tuple[str, ...] = ()

    @staticmethod
    def from_json(obj: Any) -> "Account":
        if not isinstance(obj, dict):
            raise ControlError("an account must be a JSON object")
        try:
            email, password = obj["email"], obj["app_password"]
            customer_id, user_id = obj["customer_id"], obj["user_id"]
        except KeyError as missing:
            raise ControlError(f"account lacks {missing}") from None
        if not isinstance(email, str) or not isinstance(password, str):
            raise ControlError("email and app_password must be strings")
        for name, value in (("customer_id", customer_id), ("user_id", user_id)):
            if not isinstance(value, int) or isinstance(value, bool):
                raise ControlError(f"{name} must be an integer")
        tokens = obj.get("tokens", [])
        if "token" in obj:
            tokens = [obj["token"], *tokens]
        if not all(isinstance(t, str) and t for t in tokens):
            raise ControlError("tokens must be non-empty strings")
        return Account(email, password, customer_id, user_id,
                       str(obj.get("display_name") or ""), str(obj.get("customer_name") or ""),
                       tuple(tokens))

    def login_answer(self, token: str) -> dict[str, Any]:
        return {"token": token, "customer_id": self.customer_id, "user_id": self.user_id,
                "display_name": self.display_name, "customer_name": self.customer_name}


@dataclasses.dataclass(frozen=True)
class FileRec:
    etag: str
    size: int
    blob: str


@dataclasses.dataclass
class Customer:
    files: dict[str, FileRec] = dataclasses.field(default_factory=dict)
    feed: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    revision: int = 0
    raw_feed: bytes | None = None


def split_logical(path: str) -> tuple[str, int | None, str] | None:
    """Scope, user id and area-relative path of a logical path; None outside both areas."""
    if path == "company":
        return "company", None, ""
    if path.startswith("company/"):
        return "company", None, path[len("company/"):]
    if path.startswith("user/"):
        uid_text, _, rel = path[len("user/"):].partition("/")
        # Only the canonical decimal form names a user, so "user/042" cannot alias user 42.
        try:
            uid = int(uid_text)
        except ValueError:
            return None
        if str(uid) != uid_text:
            return None
        return "user", uid, rel
    return None


def in_callers_area(path: str, account: Account) -> bool:
    own = f"user/{account.user_id}/"
    for prefix in ("company/", own):
        if path.startswith(prefix) and len(path) > len(prefix):
            return True
    return False


def utc_now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def strip_tag(value: str) -> str:
    value = value.strip()
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return value[1:-1]
    return value


def if_none_match_hits(header: str, etag: str) -> bool:
    # Weak comparison, as HTTP prescribes for If-None-Match.
    for item in header.split(","):
        item = item.strip()
        if item == "*":
            return True
        if item.startswith("W/"):
            item = item[2:]
        if strip_tag(item) == etag:
            return True
    return False


def if_match_hits(header: str, rec: FileRec | None) -> bool:
    # Strong comparison: a weak tag never matches, and "" matches nothing.
    if rec is None:
        return False
    for item in header.split(","):
        item = item.strip()
        if item == "*":
            return True
        if item.startswith("W/"):
            continue
        tag = strip_tag(item)
        if tag and tag == rec.etag:
            return True
    return False


class Store:
    def __init__(self, data_dir: str, startup_accounts: list[Account]):
        self.lock = threading.Lock()
        # Held requests wait on this; a release, reset or fault clear wakes them.
        self.released = threading.Condition(self.lock)
        self.held = 0
        self.release_generation = 0
        # Client connections accepted and not yet closed, control ones included.
        self.open_connections = 0
        self.blob_dir = os.path.join(data_dir, "blobs")
        os.makedirs(self.blob_dir, exist_ok=True)
        self._startup_accounts = list(startup_accounts)
        self.accounts: list[Account] = []
        self.tokens: dict[str, Account] = {}
        self.customers: dict[int, Customer] = {}
        self.faults: list[Fault] = []
        self.requests: collections.deque[dict[str, Any]] = collections.deque(
            maxlen=MAX_RECORDED_REQUESTS)
        # Stalled connections watch this number; a reset bumps it to let them go.
        self.stall_generation = 0
        self.shutting_down = False
        self.honours_create_only = True
        self.reset()

    # --- lifecycle -------------------------------------------------------------------

    def reset(self) -> None:
        with self.lock:
            blobs = [rec.blob for c in self.customers.values() for rec in c.files.values()]
            self.accounts = []
            self.tokens = {}
            self.customers = {}
            self.faults = []
            self.requests.clear()
            self.stall_generation += 1
            self.released.notify_all()
            self.honours_create_only = True
            for account in self._startup_accounts:
                self._add_account_locked(account)
        for blob in blobs:
            _unlink_quietly(blob)

    def new_blob_path(self) -> str:
        return os.path.join(self.blob_dir, uuid.uuid4().hex)

    # --- accounts and tokens -----------------------------------------------------------

    def add_account(self, account: Account) -> str:
        with self.lock:
            return self._add_account_locked(account)

    def _add_account_locked(self, account: Account) -> str:
        # A second account with the same address replaces the first, tokens included.
        old = [a for a in self.accounts if a.email == account.email]
        if old:
            self.accounts = [a for a in self.accounts if a.email != account.email]
            self.tokens = {t: a for t, a in self.tokens.items() if a.email != account.email}
        self.accounts.append(account)
        self.customers.setdefault(account.customer_id, Customer())
        for token in account.fixed_tokens:
            self.tokens[token] = account
        return account.fixed_tokens[0] if account.fixed_tokens else self._issue_locked(account)

    def _issue_locked(self, account: Account) -> str:
        token = secrets.token_urlsafe(24)
        self.tokens[token] = account
        return token

    def login(self, email: str, app_password: str) -> tuple[Account, str] | None:
        with self.lock:
            for account in self.accounts:
                if account.email == email and secrets.compare_digest(
                        account.app_password.encode(), app_password.encode()):
                    return account, self._issue_locked(account)
        return None

    def account_for(self, token: str) -> Account | None:
        with self.lock:
            return self.tokens.get(token)

    def default_customer_id(self, path: str | None = None) -> int:
        """Customer meant by a control request that names none."""
        with self.lock:
            split = split_logical(path) if path else None
            if split and split[0] == "user":
                for account in self.accounts:
                    if account.user_id == split[1]:
                        return account.customer_id
            if self.accounts:
                return self.accounts[0].customer_id
        raise ControlError("no account exists yet; pass customer_id")

    def _customer_locked(self, customer_id: int) -> Customer:
        return self.customers.setdefault(customer_id, Customer())

    # --- files -------------------------------------------------------------------------

    def lookup(self, customer_id: int, path: str) -> FileRec | None:
        with self.lock:
            return self._customer_locked(customer_id).files.get(path)

    def open_blob(self, customer_id: int, path: str):
        """The record and an open handle on its content, taken together under the lock so a
        concurrent overwrite cannot unlink the blob between lookup and open."""
        with self.lock:
            rec = self._customer_locked(customer_id).files.get(path)
            if rec is None:
                return None, None
            return rec, open(rec.blob, "rb")

    def commit_file(self, customer_id: int, path: str, rec: FileRec, *, feed: bool,
                    if_match: str | None = None,
                    create_only: bool = False) -> tuple[bool, int | None] | None:
        """Installs rec at path. Returns (created, revision), or None when if_match no
        longer holds; the caller then owns rec.blob and must remove it."""
        with self.lock:
            customer = self._customer_locked(customer_id)
            old = customer.files.get(path)
            if if_match is not None and not if_match_hits(if_match, old):
                return None
            if create_only and old is not None:
                return None
            customer.files[path] = rec
            revision = None
            if feed:
                revision = self._append_locked(customer, path, is_dir=False, etag=rec.etag,
                                               size=rec.size, deleted=False)
        if old is not None:
            _unlink_quietly(old.blob)
        return old is None, revision

    def delete_file(self, customer_id: int, path: str, *, feed: bool) -> int | None | bool:
        """False when the file is missing, else the feed revision (None without feed)."""
        with self.lock:
            customer = self._customer_locked(customer_id)
            rec = customer.files.pop(path, None)
            if rec is None:
                return False
            revision = None
            if feed:
                revision = self._append_locked(customer, path, is_dir=False, etag=None,
                                               size=None, deleted=True)
        _unlink_quietly(rec.blob)
        return revision

    def add_dir(self, customer_id: int, path: str, *, feed: bool) -> int | None:
        with self.lock:
            if not feed:
                return None
            return self._append_locked(self._customer_locked(customer_id), path, is_dir=True,
                                       etag=None, size=None, deleted=False)

    def delete_dir(self, customer_id: int, path: str, *, feed: bool) -> int | None:
        prefix = path.rstrip("/") + "/"
        with self.lock:
            customer = self._customer_locked(customer_id)
            gone = [p for p in customer.files if p.startswith(prefix)]
            blobs = [customer.files.pop(p).blob for p in gone]
            revision = None
            if feed:
                revision = self._append_locked(customer, path, is_dir=True, etag=None,
                                               size=None, deleted=True)
        for blob in blobs:
            _unlink_quietly(blob)
        return revision

    def list_files(self, customer_id: int) -> dict[str, dict[str, Any]]:
        with self.lock:
            files = self._customer_locked(customer_id).files
            return {p: {"etag": r.etag, "size": r.size} for p, r in sorted(files.items())}

    # --- change feed ---------------------------------------------------------------------

    def _append_locked(self, customer: Customer, path: str, *, is_dir: bool, etag: str | None,
                       size: int | None, deleted: bool) -> int:
        split = split_logical(path)
        if split is None:
            raise ControlError(f"{path!r} lies outside company/ and user/<id>/")
        scope, user_id, rel = split
        customer.revision += 1
        customer.feed.append({
            "scope": scope, "user_id": user_id, "relative_path": rel, "is_dir": is_dir,
            "etag": etag, "size": size, "revision": customer.revision,
            "deleted_at": utc_now_text() if deleted else None,
        })
        return customer.revision

    def append_raw_entry(self, customer_id: int, entry: Any) -> Any:
        with self.lock:
            customer = self._customer_locked(customer_id)
            if isinstance(entry, dict) and "revision" not in entry:
                customer.revision += 1
                entry["revision"] = customer.revision
            elif isinstance(entry, dict) and _is_int(entry["revision"]):
                customer.revision = max(customer.revision, entry["revision"])
            customer.feed.append(entry)
            return entry.get("revision") if isinstance(entry, dict) else None

    def set_raw_feed(self, customer_id: int, body: bytes | None) -> None:
        with self.lock:
            self._customer_locked(customer_id).raw_feed = body

    def changes(self, account: Account, since: int) -> tuple[bytes | None, list[Any], int]:
        """(raw replacement body or None, visible entries after since, current revision).
        Entries keep the order they were appended in, which is revision order unless a
        test pushed raw entries with revisions of its own."""
        with self.lock:
            customer = self._customer_locked(account.customer_id)
            if customer.raw_feed is not None:
                return customer.raw_feed, [], customer.revision
            visible = [e for e in customer.feed
                       if _visible_to(e, account) and _after(e, since)]
            return None, visible, customer.revision

    def current_revision(self, customer_id: int) -> int:
        with self.lock:
            return self._customer_locked(customer_id).revision

    # --- faults and the request log -------------------------------------------------------

    def add_fault(self, fault: Fault) -> None:
        with self.lock:
            self.faults.append(fault)

    def clear_faults(self) -> None:
        with self.lock:
            self.faults = []
            self.stall_generation += 1
            self.released.notify_all()

    def hold(self, generation: int) -> None:
        """Waits until a release, a reset or fault clear (a newer generation than the one
        the fault was taken in), or shutdown."""
        with self.released:
            self.held += 1
            release = self.release_generation
            try:
                while (release == self.release_generation and generation == self.stall_generation
                       and not self.shutting_down):
                    # Shutdown sets a flag without notifying: look at it now and then.
                    self.released.wait(0.1)
            finally:
                self.held -= 1

    def release_held(self) -> int:
        """Lets every held request go on; answers how many were held."""
        with self.released:
            count = self.held
            self.release_generation += 1
            self.released.notify_all()
            return count

    def connection_opened(self, delta: int) -> None:
        with self.lock:
            self.open_connections += delta

    def take_fault(self, method: str, url_path: str,
                   logical_path: str | None) -> tuple[Fault, int] | None:
        """The first matching fault and the reset generation it was taken in: a stall or
        trickle lets go once the generation moves on, even if the reset came before the
        handler got round to stalling."""
        with self.lock:
            for i, fault in enumerate(self.faults):
                if fault.matches(method, url_path, logical_path):
                    if fault.consume():
                        del self.faults[i]
                    return fault, self.stall_generation
        return None

    def record(self, entry: dict[str, Any]) -> None:
        with self.lock:
            self.requests.append(entry)

    def recorded(self) -> list[dict[str, Any]]:
        with self.lock:
            return [dict(r) for r in self.requests]

    def clear_recorded(self) -> None:
        with self.lock:
            self.requests.clear()


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _visible_to(entry: Any, account: Account) -> bool:
    # Only a personal-area entry of another user is hidden; whatever a test pushed that is
    # not clearly someone else's reaches the client, so malformed entries can be exercised.
    if not isinstance(entry, dict) or entry.get("scope") != "user":
        return True
    uid = entry.get("user_id")
    return not _is_int(uid) or uid == account.user_id


def _after(entry: Any, since: int) -> bool:
    revision = entry.get("revision") if isinstance(entry, dict) else None
    return not _is_int(revision) or revision > since


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass

"""The service routes the client calls: login, change feed, file download and upload."""

from __future__ import annotations

import hashlib
import json
import os

from faults import Fault
from state import Account, FileRec, if_match_hits, if_none_match_hits, in_callers_area
from wire import JSON_TYPE, BodyTooLarge, WireHandler

LOGIN_PATH = "/api/cloud/auth/login"
CHANGES_PATH = "/api/cloud/changes"
FILE_PATH = "/api/cloud/file"

_LOGIN_REFUSED = ("<html><body><h1>401 Unauthorized</h1>"
                  "<p>Ungültige Zugangsdaten</p></body></html>").encode("utf-8")


def handle(h: WireHandler) -> None:
    taken = h.store.take_fault(h.command, h.url_path, h.query.get("path"))
    if taken is not None:
        h.fault, h.fault_generation = taken
        if _fault_answers(h, h.fault):
            return
    routes = {
        LOGIN_PATH: {"POST": login},
        CHANGES_PATH: {"GET": changes},
        FILE_PATH: {"GET": download, "PUT": upload},
    }
    methods = routes.get(h.url_path)
    if methods is None:
        h.send_json(404, {"error": "not found"})
    elif h.command not in methods:
        h.send_json(405, {"error": "method not allowed"}, [("Allow", ", ".join(methods))])
    else:
        methods[h.command](h)


def _fault_answers(h: WireHandler, fault: Fault) -> bool:
    """Carries out the parts of a fault that replace the answer; True when nothing else
    may be sent. Header changes and a cut answer stay on h.fault for respond()."""
    h.delay(fault.delay_ms)
    if fault.hold:
        h.store.hold(h.fault_generation)
    if fault.stall:
        h.stall()
        return True
    if fault.cut_after is not None and h.cut_side(fault) == "request":
        for _ in h.body_chunks(limit=fault.cut_after):
            pass
        h.close_connection = True
        return True
    if fault.redirect_loop:
        h.respond(302, headers=[("Location", h.absolute_url())])
        return True
    if fault.redirect_to is not None:
        h.respond(fault.redirect_status, headers=[("Location", fault.redirect_to)])
        return True
    if fault.status is not None:
        body = fault.body if fault.body is not None else f"injected {fault.status}".encode()
        h.respond(fault.status, body, "text/plain; charset=utf-8")
        return True
    return False


def _authenticate(h: WireHandler) -> Account | None:
    """The caller's account, or None after answering 401."""
    scheme, _, token = h.headers.get("Authorization", "").partition(" ")
    token = token.strip()
    account = h.store.account_for(token) if scheme.lower() == "bearer" and token else None
    if account is not None and h.query.get("customer_id") == str(account.customer_id):
        return account
    h.send_json(401, {"error": "unauthorized"}, [("WWW-Authenticate", "Bearer")])
    return None


def _area_path(h: WireHandler, account: Account) -> str | None:
    """The decoded path parameter when it lies in the caller's areas, else None after
    answering 400 or 403."""
    if "path" not in h.query or h.query["path"] is None:
        h.send_json(400, {"error": "path must be percent-encoded UTF-8"})
        return None
    path = h.query["path"]
    if not in_callers_area(path, account):
        h.send_json(403, {"error": "path outside the caller's areas"})
        return None
    return path


def login(h: WireHandler) -> None:
    try:
        obj = json.loads(h.read_body(cap=1 << 20))
        email, password = obj["email"], obj["app_password"]
        if not isinstance(email, str) or not isinstance(password, str):
            raise TypeError
    except (BodyTooLarge, ValueError, KeyError, TypeError):
        email = password = None
    found = h.store.login(email, password) if email is not None else None
    if found is None:
        h.respond(401, _LOGIN_REFUSED, "text/html; charset=utf-8")
        return
    account, token = found
    h.send_json(200, account.login_answer(token))


def changes(h: WireHandler) -> None:
    account = _authenticate(h)
    if account is None:
        return
    try:
        since = int(h.query.get("since") or "0")
    except ValueError:
        h.send_json(400, {"error": "since must be an integer"})
        return
    raw, entries, current = h.store.changes(account, since)
    if raw is not None:
        h.respond(200, raw, JSON_TYPE)
    else:
        h.send_json(200, {"changes": entries, "current_revision": current})


def download(h: WireHandler) -> None:
    account = _authenticate(h)
    path = account and _area_path(h, account)
    if not path:
        return
    rec, content = h.store.open_blob(account.customer_id, path)
    if rec is None:
        h.send_json(404, {"error": "no such file"})
        return
    with content:
        etag = [("ETag", f'"{rec.etag}"')]
        wanted = h.headers.get("If-None-Match")
        if wanted is not None and if_none_match_hits(wanted, rec.etag):
            h.respond(304, headers=etag)
        else:
            h.respond(200, content_type="application/octet-stream", headers=etag,
                      file=content, length=rec.size)


def upload(h: WireHandler) -> None:
    account = _authenticate(h)
    path = account and _area_path(h, account)
    if not path:
        return
    if_match = h.headers.get("If-Match")
    # "If-None-Match: *" creates only: it fails when the path holds any version (RFC 9110).
    create_only = h.headers.get("If-None-Match", "").strip() == "*" and h.store.honours_create_only
    # Checked before the body travels, and again at commit in case of a race.
    current = h.store.lookup(account.customer_id, path)
    if (if_match is not None and not if_match_hits(if_match, current)) or (create_only and current is not None):
        _precondition_failed(h)
        return
    rec = receive_blob(h)
    result = h.store.commit_file(account.customer_id, path, rec, feed=True, if_match=if_match,
                                 create_only=create_only)
    if result is None:
        os.unlink(rec.blob)
        _precondition_failed(h)
        return
    created, revision = result
    h.send_json(201 if created else 200, {"etag": rec.etag, "revision": revision},
                [("ETag", f'"{rec.etag}"')])


def receive_blob(h: WireHandler) -> FileRec:
    """Streams the request body into a new blob file, hashing as it arrives."""
    blob = h.store.new_blob_path()
    digest, size = hashlib.sha1(), 0
    try:
        with open(blob, "wb") as out:
            for data in h.body_chunks():
                digest.update(data)
                out.write(data)
                size += len(data)
    except BaseException:
        os.unlink(blob)
        raise
    return FileRec(digest.hexdigest(), size, blob)


def _precondition_failed(h: WireHandler) -> None:
    h.send_json(412, {"error": "precondition failed"})

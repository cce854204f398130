"""Routes under /_control/ with which tests arrange the service and read back what the client
did. They need no token, are never recorded and never meet an injected fault."""

from __future__ import annotations

import json
from typing import Any, Callable

import api
from faults import Fault, FaultError
from state import Account, ControlError, split_logical
from wire import WireHandler

_JSON_CAP = 16 << 20


def handle(h: WireHandler) -> None:
    route = _ROUTES.get((h.command, h.url_path))
    if route is None:
        known = any(path == h.url_path for _, path in _ROUTES)
        h.send_json(405 if known else 404, {"error": f"no control route {h.command} {h.url_path}"})
        return
    try:
        route(h)
    except (ControlError, FaultError) as err:
        h.send_json(400, {"error": str(err)})


def _json_body(h: WireHandler) -> Any:
    try:
        return json.loads(h.read_body(_JSON_CAP) or b"null")
    except ValueError as err:
        raise ControlError(f"body is not JSON: {err}") from None


def _path(h: WireHandler, *, file: bool) -> str:
    path = h.query.get("path")
    if not path:
        raise ControlError("path parameter missing or not UTF-8")
    split = split_logical(path)
    if split is None or (file and not split[2]):
        raise ControlError(f"{path!r} is not a path below company/ or user/<id>/")
    return path


def _customer(h: WireHandler, path: str | None = None) -> int:
    given = h.query.get("customer_id")
    if given is None:
        return h.store.default_customer_id(path)
    try:
        return int(given)
    except ValueError:
        raise ControlError("customer_id must be an integer") from None


def _feed(h: WireHandler) -> bool:
    return h.query.get("feed", "1") not in ("0", "false", "no")


def reset(h: WireHandler) -> None:
    h.read_body(_JSON_CAP)
    h.store.reset()
    h.send_json(200, {"ok": True})


def add_account(h: WireHandler) -> None:
    account = Account.from_json(_json_body(h))
    h.send_json(200, {"token": h.store.add_account(account)})


def get_file(h: WireHandler) -> None:
    path = _path(h, file=True)
    rec, content = h.store.open_blob(_customer(h, path), path)
    if rec is None:
        h.send_json(404, {"error": "no such file"})
        return
    with content:
        h.respond(200, content_type="application/octet-stream",
                  headers=[("ETag", f'"{rec.etag}"')], file=content, length=rec.size)


def put_file(h: WireHandler) -> None:
    path = _path(h, file=True)
    customer = _customer(h, path)
    rec = api.receive_blob(h)
    created, revision = h.store.commit_file(customer, path, rec, feed=_feed(h))
    h.send_json(201 if created else 200, {"etag": rec.etag, "revision": revision},
                [("ETag", f'"{rec.etag}"')])


def delete_file(h: WireHandler) -> None:
    path = _path(h, file=True)
    revision = h.store.delete_file(_customer(h, path), path, feed=_feed(h))
    if revision is False:
        h.send_json(404, {"error": "no such file"})
    else:
        h.send_json(200, {"revision": revision})


def add_dir(h: WireHandler) -> None:
    path = _path(h, file=False)
    h.send_json(200, {"revision": h.store.add_dir(_customer(h, path), path, feed=_feed(h))})


def delete_dir(h: WireHandler) -> None:
    path = _path(h, file=False)
    h.send_json(200, {"revision": h.store.delete_dir(_customer(h, path), path, feed=_feed(h))})


def list_files(h: WireHandler) -> None:
    h.send_json(200, h.store.list_files(_customer(h)))


def feed_entry(h: WireHandler) -> None:
    entry = _json_body(h)
    h.send_json(200, {"revision": h.store.append_raw_entry(_customer(h), entry)})


def feed_raw(h: WireHandler) -> None:
    body = h.read_body(_JSON_CAP)
    h.store.set_raw_feed(_customer(h), body)
    h.send_json(200, {"ok": True})


def clear_feed_raw(h: WireHandler) -> None:
    h.store.set_raw_feed(_customer(h), None)
    h.send_json(200, {"ok": True})


def add_fault(h: WireHandler) -> None:
    h.store.add_fault(Fault.from_json(_json_body(h)))
    h.send_json(200, {"ok": True})


def list_faults(h: WireHandler) -> None:
    with h.store.lock:
        faults = [f.to_json() for f in h.store.faults]
    h.send_json(200, faults)


def clear_faults(h: WireHandler) -> None:
    h.store.clear_faults()
    h.send_json(200, {"ok": True})


def release(h: WireHandler) -> None:
    h.send_json(200, {"released": h.store.release_held()})


def activity(h: WireHandler) -> None:
    with h.store.lock:
        # The connection asking is open too, but it is no work of the client under test.
        h.send_json(200, {"held": h.store.held, "connections": h.store.open_connections - 1})


def requests(h: WireHandler) -> None:
    h.send_json(200, h.store.recorded())


def clear_requests(h: WireHandler) -> None:
    h.store.clear_recorded()
    h.send_json(200, {"ok": True})


def settings(h: WireHandler) -> None:
    body = _json_body(h)
    unknown = set(body) - {"honour_create_only"}
    if unknown or not isinstance(body.get("honour_create_only", True), bool):
        h.send_json(400, {"error": "unknown or malformed setting"})
        return
    with h.store.lock:
        h.store.honours_create_only = body.get("honour_create_only", h.store.honours_create_only)
    h.send_json(200, {"ok": True})


def revision(h: WireHandler) -> None:
    h.send_json(200, {"current_revision": h.store.current_revision(_customer(h))})


_ROUTES: dict[tuple[str, str], Callable[[WireHandler], None]] = {
    ("POST", "/_control/reset"): reset,
    ("POST", "/_control/account"): add_account,
    ("GET", "/_control/file"): get_file,
    ("PUT", "/_control/file"): put_file,
    ("DELETE", "/_control/file"): delete_file,
    ("POST", "/_control/dir"): add_dir,
    ("DELETE", "/_control/dir"): delete_dir,
    ("GET", "/_control/files"): list_files,
    ("POST", "/_control/feed"): feed_entry,
    ("POST", "/_control/feed_raw"): feed_raw,
    ("DELETE", "/_control/feed_raw"): clear_feed_raw,
    ("GET", "/_control/fault"): list_faults,
    ("POST", "/_control/fault"): add_fault,
    ("DELETE", "/_control/fault"): clear_faults,
    ("POST", "/_control/release"): release,
    ("GET", "/_control/activity"): activity,
    ("GET", "/_control/requests"): requests,
    ("DELETE", "/_control/requests"): clear_requests,
    ("GET", "/_control/revision"): revision,
    ("POST", "/_control/settings"): settings,
}

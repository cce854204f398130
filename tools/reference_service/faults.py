"""Injected misbehaviour for service requests, set up by tests through /_control/fault."""

from __future__ import annotations

import dataclasses
from typing import Any

_KNOWN_KEYS = {"method", "path_prefix", "logical_path", "status", "count", "cut_after",
               "cut_side", "delay_ms", "hold", "stall", "redirect_loop", "redirect_to",
               "redirect_status", "trickle_ms", "headers", "body"}
# Every 3xx a client might follow, 399 standing for codes without a name.
_REDIRECT_STATUSES = (*range(300, 309), 399)


class FaultError(ValueError):
    pass


@dataclasses.dataclass
class Fault:
    method: str | None = None
    path_prefix: str | None = None
    logical_path: str | None = None
    status: int | None = None
    count: int = 1
    cut_after: int | None = None
    # "request" cuts the upload, "response" the answer; unset, whichever carries a body.
    cut_side: str | None = None
    delay_ms: int = 0
    # Wait, with the request read up to its head, until a test lets it go: the test then
    # knows the request arrived and acts while it is still unanswered, however slow the
    # machine.
    hold: bool = False
    stall: bool = False
    redirect_loop: bool = False
    redirect_to: str | None = None
    redirect_status: int = 302
    # Milliseconds between the answer body's bytes, sent one at a time; 0 sends it at once.
    trickle_ms: int = 0
    # Header name -> value: bytes are sent as they are, None removes the header.
    headers: list[tuple[str, bytes | None]] = dataclasses.field(default_factory=list)
    body: bytes | None = None

    @staticmethod
    def from_json(obj: Any) -> "Fault":
        if not isinstance(obj, dict):
            raise FaultError("a fault must be a JSON object")
        unknown = set(obj) - _KNOWN_KEYS
        if unknown:
            # A misspelt key would silently turn the fault into a different one.
            raise FaultError(f"unknown fault keys: {sorted(unknown)}")
        fault = Fault()
        fault.method = _opt(obj, "method", str)
        if fault.method is not None:
            fault.method = fault.method.upper()
        fault.path_prefix = _opt(obj, "path_prefix", str)
        fault.logical_path = _opt(obj, "logical_path", str)
        fault.status = _opt(obj, "status", int)
        if fault.status is not None and not 100 <= fault.status <= 999:
            raise FaultError("status must have three digits")
        count = _opt(obj, "count", int)
        fault.count = 1 if count is None else count
        if fault.count == 0 or fault.count < -1:
            raise FaultError("count must be positive, or -1 for ever")
        fault.cut_after = _opt(obj, "cut_after", int)
        if fault.cut_after is not None and fault.cut_after < 0:
            raise FaultError("cut_after must not be negative")
        fault.cut_side = _opt(obj, "cut_side", str)
        if fault.cut_side not in (None, "request", "response"):
            raise FaultError('cut_side must be "request" or "response"')
        fault.delay_ms = _opt(obj, "delay_ms", int) or 0
        fault.hold = bool(_opt(obj, "hold", bool))
        fault.stall = bool(_opt(obj, "stall", bool))
        fault.redirect_loop = bool(_opt(obj, "redirect_loop", bool))
        fault.redirect_to = _opt(obj, "redirect_to", str)
        fault.redirect_status = _opt(obj, "redirect_status", int) or 302
        if fault.redirect_status not in _REDIRECT_STATUSES:
            raise FaultError(f"redirect_status must be one of {list(_REDIRECT_STATUSES)}")
        fault.trickle_ms = _opt(obj, "trickle_ms", int) or 0
        if fault.trickle_ms < 0:
            raise FaultError("trickle_ms must not be negative")
        headers = obj.get("headers") or {}
        if not isinstance(headers, dict):
            raise FaultError("headers must be an object")
        fault.headers = [(name, _header_value(value)) for name, value in headers.items()]
        body = obj.get("body")
        if body is not None:
            fault.body = body.encode("utf-8") if isinstance(body, str) else _raw(body)
        return fault

    def matches(self, method: str, url_path: str, logical_path: str | None) -> bool:
        if self.method is not None and self.method != method:
            return False
        if self.path_prefix is not None and not url_path.startswith(self.path_prefix):
            return False
        if self.logical_path is not None and self.logical_path != logical_path:
            return False
        return True

    def consume(self) -> bool:
        """Counts one use; True when the fault is used up and must be dropped."""
        # A redirect loop is only a loop if every follow-up request meets it again.
        if self.count < 0 or self.redirect_loop:
            return False
        self.count -= 1
        return self.count <= 0

    def to_json(self) -> dict[str, Any]:
        return {"method": self.method, "path_prefix": self.path_prefix,
                "logical_path": self.logical_path, "status": self.status,
                "count": self.count, "cut_after": self.cut_after, "hold": self.hold,
                "stall": self.stall,
                "redirect_loop": self.redirect_loop, "redirect_to": self.redirect_to,
                "redirect_status": self.redirect_status, "trickle_ms": self.trickle_ms}


def _opt(obj: dict[str, Any], key: str, kind: type) -> Any:
    value = obj.get(key)
    if value is None:
        return None
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise FaultError(f"{key} must be of type {kind.__name__}")
    return value


def _header_value(value: Any) -> bytes | None:
    if value is None:
        return None
    if isinstance(value, str):
        # Latin-1 keeps one character per byte, the way header bytes are usually shown.
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            return value.encode("utf-8")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value).encode("ascii")
    return _raw(value)


def _raw(value: Any) -> bytes:
    if isinstance(value, dict) and isinstance(value.get("raw_hex"), str):
        try:
            return bytes.fromhex(value["raw_hex"])
        except ValueError:
            raise FaultError("raw_hex must be hexadecimal digits") from None
    raise FaultError('a value must be text, null or {"raw_hex": "..."}')

"""HTTP/1.1 plumbing shared by the service and control routes: request body framing,
responses that always carry their length, and the ways an injected fault bends them."""

from __future__ import annotations

import http.server
import json
import ssl
import time
import urllib.parse
from http import HTTPStatus
from typing import Any, Iterator

from faults import Fault
from state import Store

# Large enough that a gigabyte moves in well under a second on loopback.
CHUNK = 1 << 20
SMALL_FILE = 256 << 10
JSON_TYPE = "application/json"


class ClientGone(Exception):
    """The peer closed or reset the connection in the middle of a request."""


class BadRequest(Exception):
    pass


class BodyTooLarge(Exception):
    pass


def parse_query(query: str) -> dict[str, str | None]:
    """Decodes every parameter as UTF-8 percent-encoding; '+' stays '+', because the client
    encodes spaces as %20 and a literal plus as %2B. Undecodable values become None."""
    params: dict[str, str | None] = {}
    for part in query.split("&"):
        if not part:
            continue
        key, _, value = part.partition("=")
        try:
            key = _unquote(key)
        except UnicodeDecodeError:
            continue
        if key in params:
            continue
        try:
            params[key] = _unquote(value)
        except UnicodeDecodeError:
            params[key] = None
    return params


def _unquote(text: str) -> str:
    # The request line arrives decoded as Latin-1; going back to bytes first keeps raw
    # non-ASCII bytes from a careless client as the bytes they were.
    return urllib.parse.unquote_to_bytes(text.encode("latin-1")).decode("utf-8")


def reason_phrase(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class WireHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A "100 Continue" and the head of a large file go out as writes of their own; with
    # Nagle on, the write after them would wait ~40 ms for the peer's delayed ACK.
    disable_nagle_algorithm = True
    server_version = "OrbitfolioReference/1.0"
    sys_version = ""

    # --- per-connection and per-request setup -------------------------------------------

    @property
    def store(self) -> Store:
        return self.server.store  # type: ignore[attr-defined]

    def setup(self) -> None:
        # The handshake runs here, in the connection's own thread, so one slow client
        # cannot hold up the accept loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def parse_request(self) -> bool:
        self.expect_100 = False
        self._continue_sent = False
        self._head_sent = False
        self._chunked = False
        self._chunk_left = 0
        self._body_left = 0
        self._body_done = True
        self.body_read = 0
        self.fault: Fault | None = None
        self.fault_generation = 0
        return super().parse_request()

    def handle_expect_100(self) -> bool:
        # The interim answer waits until the route knows it wants the body: a refused
        # upload is answered at once and the body never travels.
        self.expect_100 = True
        return True

    def log_message(self, format: str, *args: Any) -> None:
        if getattr(self.server, "verbose", False):
            super().log_message(format, *args)

    def frame_request(self) -> None:
        self.url_path, _, self.query_text = self.path.partition("?")
        self.query = parse_query(self.query_text)
        encoding = self.headers.get("Transfer-Encoding")
        if encoding is not None:
            if encoding.strip().lower() != "chunked":
                self.close_connection = True
                raise BadRequest(f"unsupported Transfer-Encoding {encoding!r}")
            self._chunked = True
            self._body_done = False
            return
        length = self.headers.get("Content-Length")
        if length is None:
            return
        try:
            self._body_left = int(length)
        except ValueError:
            self._body_left = -1
        if self._body_left < 0 or not length.strip().isdigit():
            self._body_left = 0
            self.close_connection = True
            raise BadRequest(f"bad Content-Length {length!r}")
        self._body_done = self._body_left == 0

    @property
    def has_body(self) -> bool:
        return not self._body_done

    def absolute_url(self) -> str:
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        host = self.headers.get("Host")
        if not host:
            address, port = self.server.server_address[:2]
            host = f"[{address}]:{port}" if ":" in address else f"{address}:{port}"
        return f"{scheme}://{host}{self.path}"

    # --- request body -----------------------------------------------------------------------

    def send_continue(self) -> None:
        if self.expect_100 and not self._continue_sent and not self._body_done:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self._continue_sent = True

    def body_chunks(self, limit: int | None = None) -> Iterator[bytes]:
        """The request body piece by piece, at most limit bytes in all when given."""
        self.send_continue()
        while not self._body_done:
            budget = CHUNK if limit is None else min(CHUNK, limit - self.body_read)
            if budget <= 0:
                return
            if self._chunked:
                if self._chunk_left == 0 and not self._next_chunk():
                    return
                want = min(budget, self._chunk_left)
            else:
                want = min(budget, self._body_left)
            data = self._read(want)
            self.body_read += len(data)
            if self._chunked:
                self._chunk_left -= len(data)
                if self._chunk_left == 0:
                    self._readline()
            else:
                self._body_left -= len(data)
                self._body_done = self._body_left == 0
            yield data

    def read_body(self, cap: int) -> bytes:
        parts, size = [], 0
        for data in self.body_chunks():
            size += len(data)
            if size > cap:
                self.close_connection = True
                raise BodyTooLarge()
            parts.append(data)
        return b"".join(parts)

    def settle_body(self) -> None:
        """Makes the connection ready for the next request before an answer goes out."""
        if self._body_done:
            return
        if self.expect_100 and not self._continue_sent:
            # The client holds the body back until we ask; closing is cheaper than asking.
            self.close_connection = True
            return
        for _ in self.body_chunks():
            pass

    def abandon_body(self) -> None:
        """Gives up on the rest of the body; the connection must end after the answer."""
        self._body_done = True
        self.close_connection = True

    def _next_chunk(self) -> bool:
        line = self._readline()
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            self.close_connection = True
            raise BadRequest("bad chunk size line") from None
        if size == 0:
            while self._readline() not in (b"\r\n", b"\n"):
                pass
            self._body_done = True
            return False
        self._chunk_left = size
        return True

    def _read(self, n: int) -> bytes:
        try:
            data = self.rfile.read(n)
        except (ConnectionError, TimeoutError, ssl.SSLError) as err:
            raise ClientGone() from err
        if not data:
            raise ClientGone()
        return data

    def _readline(self) -> bytes:
        try:
            line = self.rfile.readline(1024)
        except (ConnectionError, TimeoutError, ssl.SSLError) as err:
            raise ClientGone() from err
        if not line:
            raise ClientGone()
        return line

    # --- responses ------------------------------------------------------------------------

    def respond(self, status: int, body: bytes = b"", content_type: str | None = None,
                headers: list[tuple[str, str | bytes]] | None = None, *, file=None,
                length: int = 0, close: bool = False) -> None:
        self.settle_body()
        # Recorded before the answer leaves: a client that asks for the log as soon as it has
        # its answer must find the body counted.
        if getattr(self, "record", None) is not None:
            self.record["body_size"] = self.body_read
        fields: list[tuple[str, str | bytes | None]] = []
        if content_type:
            fields.append(("Content-Type", content_type))
        fields.extend(headers or [])
        # A 304 has no body by definition; a Content-Length there would have to state the
        # full file's size, which naive readers then wait for.
        bodiless = status in (204, 304) or status < 200
        if bodiless:
            body, file = b"", None
        else:
            fields.append(("Content-Length", str(length if file is not None else len(body))))
        cut = None
        trickle_ms = 0
        if self.fault is not None:
            fields = _override(fields, self.fault.headers)
            if self.fault.cut_after is not None and self.cut_side(self.fault) == "response":
                cut = self.fault.cut_after
            trickle_ms = self.fault.trickle_ms
        if close or self.close_connection:
            self.close_connection = True
            fields.append(("Connection", "close"))

        head = bytearray(f"HTTP/1.1 {status} {reason_phrase(status)}\r\n".encode("ascii"))
        head += f"Server: {self.server_version}\r\nDate: {self.date_time_string()}\r\n".encode()
        for name, value in fields:
            if value is None:
                continue
            raw = value if isinstance(value, bytes) else value.encode("latin-1")
            head += name.encode("latin-1") + b": " + raw + b"\r\n"
        head += b"\r\n"

        self.log_request(status, length if file is not None else len(body))
        self._head_sent = True
        try:
            count = len(body) if file is None else length
            count = count if cut is None else min(cut, count)
            if trickle_ms > 0:
                self.wfile.write(bytes(head))
                self._trickle(body[:count] if file is None else file.read(count), trickle_ms)
            elif file is not None and count > SMALL_FILE:
                self.wfile.write(bytes(head))
                self.connection.sendfile(file, 0, count)
            else:
                # One write per answer: a head and body sent apart cost a round trip each.
                data = body[:count] if file is None else file.read(count)
                self.wfile.write(bytes(head) + data)
        except (ConnectionError, ssl.SSLError) as err:
            raise ClientGone() from err
        if cut is not None:
            self.close_connection = True

    def send_json(self, status: int, obj: Any, headers=None, **kw: Any) -> None:
        body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.respond(status, body, JSON_TYPE, headers, **kw)

    @property
    def head_sent(self) -> bool:
        return self._head_sent

    # --- fault behaviours -------------------------------------------------------------------

    def cut_side(self, fault: Fault) -> str:
        return fault.cut_side or ("request" if self.has_body or self.body_read else "response")

    def stall(self) -> None:
        """Answers nothing until the peer hangs up, a reset or clear lets go, or the
        service stops. Incoming bytes are swallowed so a hang-up is noticed."""
        generation = self.fault_generation
        self.close_connection = True
        self.connection.settimeout(0.05)
        while generation == self.store.stall_generation and not self.store.shutting_down:
            try:
                data = self.connection.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            if not data:
                return

    def _trickle(self, data: bytes, ms: int) -> None:
        """Sends one byte every `ms` milliseconds; a reset or fault clear, or shutdown, ends
        the answer early by closing the connection."""
        generation = self.fault_generation
        for i in range(len(data)):
            if generation != self.store.stall_generation or self.store.shutting_down:
                self.close_connection = True
                return
            self.wfile.write(data[i:i + 1])
            time.sleep(ms / 1000)

    def delay(self, ms: int) -> None:
        if ms > 0:
            time.sleep(ms / 1000)


def _override(fields, extra):
    if not extra:
        return fields
    replaced = {name.lower() for name, _ in extra}
    kept = [(n, v) for n, v in fields if n.lower() not in replaced]
    return kept + [(n, v) for n, v in extra if v is not None]

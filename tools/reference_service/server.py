#!/usr/bin/env python3
"""Reference cloud service for the sync client's integration tests, benchmarks and demo.

Run with --help for the options; README.md beside this file describes the control routes.
"""

from __future__ import annotations

import argparse
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import traceback
from typing import Any

# Runs from a source checkout: no __pycache__ beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import api  # noqa: E402
import control  # noqa: E402
from state import Account, ControlError, FileRec, Store  # noqa: E402
from wire import BadRequest, ClientGone, WireHandler  # noqa: E402

DEMO_ACCOUNT = Account(email="demo@orbitfolio.test", app_password="demo-app-password",
                       customer_id=4711, user_id=42, display_name="Demo Nutzerin",
                       customer_name="Demo GmbH")

DEMO_FILES = [
    ("company/Willkommen.txt",
     "Willkommen bei Orbitfolio!\n\nDieser Ordner wird mit allen Kolleginnen und Kollegen "
     "der Demo GmbH geteilt.\n"),
    ("company/Projekte/Plan.md",
     "# Projektplan\n\n- [x] Ordner einrichten\n- [ ] Dateien synchronisieren\n"
     "- [ ] Größere Dateien testen\n"),
    ("user/42/Notizen.txt", "Persönliche Notizen – nur für dich sichtbar.\n"),
]


class Handler(WireHandler):
    def do_GET(self) -> None:
        self._dispatch()

    def do_PUT(self) -> None:
        self._dispatch()

    def do_POST(self) -> None:
        self._dispatch()

    def do_DELETE(self) -> None:
        self._dispatch()

    def _dispatch(self) -> None:
        record = None
        self.record = None
        try:
            try:
                self.frame_request()
            finally:
                if not self.url_path.startswith("/_control/"):
                    record = self.record = self._record()
            if record is None:
                control.handle(self)
            else:
                api.handle(self)
        except ClientGone:
            self.close_connection = True
        except BadRequest as err:
            self._fail(400, str(err))
        except Exception:
            # A fault in the service itself must be loud: tests would otherwise blame the
            # client for whatever the broken answer made it do.
            traceback.print_exc()
            self._fail(500, "internal error")
        finally:
            if record is not None:
                record["body_size"] = self.body_read

    def _record(self) -> dict[str, Any]:
        headers: dict[str, str] = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        entry = {"method": self.command, "path": self.url_path, "query": self.query_text,
                 "headers": headers, "header_list": [[n, v] for n, v in self.headers.items()],
                 "body_size": 0}
        self.store.record(entry)
        return entry

    def _fail(self, status: int, message: str) -> None:
        self.abandon_body()
        if not self.head_sent:
            try:
                self.fault = None
                self.send_json(status, {"error": message}, close=True)
            except (ClientGone, OSError):
                pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def __init__(self, address, store: Store, verbose: bool):
        host = address[0]
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.store = store
        self.verbose = verbose
        super().__init__(address, Handler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind asks DNS for the host's full name, which can hang for
        # seconds on a machine without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    # Counted from the accept, in the accept loop, to the end of the connection's thread: a
    # connection accepted before a control request is counted when that request asks, so a
    # count of 0 means every request an earlier (say, killed) client sent is fully handled.
    def process_request(self, request, client_address) -> None:
        self.store.connection_opened(1)
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.store.connection_opened(-1)
            raise

    def process_request_thread(self, request, client_address) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.store.connection_opened(-1)

    def handle_error(self, request, client_address) -> None:
        if self.verbose:
            super().handle_error(request, client_address)


def seed_demo(store: Store) -> None:
    customer = DEMO_ACCOUNT.customer_id
    store.add_dir(customer, "company/Projekte", feed=True)
    for path, text in DEMO_FILES:
        content = text.encode("utf-8")
        blob = store.new_blob_path()
        with open(blob, "wb") as out:
            out.write(content)
        store.commit_file(customer, path, FileRec(hashlib.sha1(content).hexdigest(),
                                                  len(content), blob), feed=True)


def load_accounts(path: str) -> list[Account]:
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if isinstance(data, dict):
        data = data.get("accounts", [data])
    if not isinstance(data, list):
        raise ControlError("the accounts file must hold a list of accounts")
    return [Account.from_json(item) for item in data]


def write_port_file(path: str, port: int) -> None:
    # Whoever polls for the file must never read a half-written number.
    temp = f"{path}.{os.getpid()}.tmp"
    with open(temp, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(temp, path)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--port-file", help="where to write the chosen port once listening")
    p.add_argument("--data-dir", help="where file contents live (default: a temporary "
                                      "directory removed at exit)")
    p.add_argument("--demo", action="store_true", help="create the demo account and files")
    p.add_argument("--accounts-file", help="JSON list of accounts present from the start")
    p.add_argument("--tls-cert", help="PEM certificate chain; serve HTTPS")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--quiet", action="store_true", help="print nothing at all")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    accounts = load_accounts(args.accounts_file) if args.accounts_file else []
    if args.demo:
        accounts.append(DEMO_ACCOUNT)

    own_data_dir = args.data_dir is None
    data_dir = tempfile.mkdtemp(prefix="reference-service-") if own_data_dir else args.data_dir
    os.makedirs(data_dir, exist_ok=True)
    try:
        store = Store(data_dir, accounts)
        if args.demo:
            seed_demo(store)
        try:
            server = Server((args.host, args.port), store, args.verbose)
        except OSError as err:
            print(f"cannot listen on {args.host}:{args.port}: {err}", file=sys.stderr)
            return 2
        scheme = "http"
        if args.tls_cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.tls_cert, args.tls_key)
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
            scheme = "https"

        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                                   daemon=True)
        serving.start()

        port = server.server_address[1]
        if args.port_file:
            write_port_file(args.port_file, port)
        if not args.quiet:
            print(f"listening on {scheme}://{args.host}:{port}", file=sys.stderr, flush=True)

        while not stop.wait(0.5):
            pass
        store.shutting_down = True
        server.shutdown()
        server.server_close()
        return 0
    finally:
        if own_data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

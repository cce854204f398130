"""Tests of the reference cloud service, run against the real program on a free local port.

Run: python3 -m unittest discover -s tests/reference_service -v
"""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(REPO, "tools", "reference_service", "server.py")

ALICE = {"email": "alice@example.test", "app_password": "pw-alice", "customer_id": 100,
         "user_id": 7, "display_name": "Alice", "customer_name": "Firma A"}
BOB = {"email": "bob@example.test", "app_password": "pw-bob", "customer_id": 100,
       "user_id": 8}
CAROL = {"email": "carol@example.test", "app_password": "pw-carol", "customer_id": 200,
         "user_id": 9}

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")


def sha1(data: bytes) -> str:
    return hashlib.sha1(data).hexdigest()


def encode_path(path: str) -> str:
    # The client's encoding: unreserved characters and "/" stay, every other byte is %XX.
    return urllib.parse.quote(path, safe="/")


class Reply:
    def __init__(self, resp: http.client.HTTPResponse):
        self.status = resp.status
        self.reason = resp.reason
        self.headers = resp.headers
        self.body = resp.read()

    def json(self):
        return json.loads(self.body)


class Service:
    """One running server process, stopped by its process id."""

    def __init__(self, *args: str, env: dict[str, str] | None = None):
        self.dir = tempfile.mkdtemp(prefix="refsvc-test-")
        self.port_file = os.path.join(self.dir, "port")
        # A file, not a pipe: nobody drains a pipe, and a full one would stall the server.
        self.log_path = os.path.join(self.dir, "stderr")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, SERVER, "--port", "0", "--port-file", self.port_file, *args],
                stdout=subprocess.DEVNULL, stderr=log, env=env)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError(f"service did not start: {self.log()}")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port_text = f.read()
        self.port = int(self.port_text)
        self._conn = self.connect()

    def connect(self, timeout: float = 10) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def call(self, method, target, body=None, headers=None, conn=None, **kw) -> Reply:
        conn = conn or self._conn
        conn.request(method, target, body=body, headers=headers or {}, **kw)
        return Reply(conn.getresponse())

    def control(self, method, path, body=None, expect=200):
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        reply = self.call(method, path, body)
        if reply.status != expect:
            raise AssertionError(f"{method} {path}: {reply.status} {reply.body!r}")
        return reply.json() if reply.headers.get("Content-Type") == "application/json" \
            else reply.body

    def log(self, start: int = 0) -> str:
        with open(self.log_path, "rb") as f:
            f.seek(start)
            return f.read().decode("utf-8", "replace")

    def log_size(self) -> int:
        return os.path.getsize(self.log_path)

    def stop(self, sig=signal.SIGTERM) -> int:
        self._conn.close()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=5)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            shutil.rmtree(self.dir, ignore_errors=True)


service: Service


def setUpModule():
    global service
    service = Service()


def tearDownModule():
    service.stop()


class ServiceCase(unittest.TestCase):
    def setUp(self):
        self.log_start = service.log_size()
        service.control("POST", "/_control/reset")
        self.alice = service.control("POST", "/_control/account", ALICE)["token"]
        self.bob = service.control("POST", "/_control/account", BOB)["token"]
        self.carol = service.control("POST", "/_control/account", CAROL)["token"]

    def tearDown(self):
        # An error inside the service would otherwise show only as an odd answer.
        self.assertNotIn("Traceback", service.log(self.log_start))

    def put(self, path, content: bytes, feed=True, customer=None):
        query = f"path={encode_path(path)}" + ("" if feed else "&feed=0")
        if customer is not None:
            query += f"&customer_id={customer}"
        return service.control("PUT", f"/_control/file?{query}", content,
                               expect=201 if path not in self.files(customer) else 200)

    def files(self, customer=None):
        suffix = f"?customer_id={customer}" if customer is not None else ""
        return service.control("GET", "/_control/files" + suffix)

    def changes(self, token, customer=100, since=0, conn=None) -> Reply:
        return service.call("GET", f"/api/cloud/changes?customer_id={customer}&since={since}",
                            headers={"Authorization": f"Bearer {token}"}, conn=conn)

    def feed(self, token, customer=100, since=0):
        reply = self.changes(token, customer, since)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def file_call(self, method, path, token, body=None, headers=None, customer=100,
                  conn=None, **kw) -> Reply:
        target = f"/api/cloud/file?customer_id={customer}&path={encode_path(path)}"
        return service.call(method, target, body,
                            {"Authorization": f"Bearer {token}", **(headers or {})}, conn, **kw)

    def add_fault(self, **fault):
        service.control("POST", "/_control/fault", fault)


class LoginTests(ServiceCase):
    def login(self, body: bytes, conn=None) -> Reply:
        return service.call("POST", "/api/cloud/auth/login", body,
                            {"Content-Type": "application/json"}, conn)

    def test_right_pair_answers_identity_and_a_new_token_each_time(self):
        body = json.dumps({"app_password": "pw-alice", "email": "alice@example.test"},
                          separators=(",", ":")).encode()
        first, second = self.login(body), self.login(body)
        self.assertEqual(first.status, 200)
        self.assertEqual(first.headers["Content-Type"], "application/json")
        answer = first.json()
        self.assertEqual(list(answer), ["token", "customer_id", "user_id", "display_name",
                                        "customer_name"])
        self.assertEqual(answer["customer_id"], 100)
        self.assertEqual(answer["user_id"], 7)
        self.assertEqual(answer["display_name"], "Alice")
        self.assertEqual(answer["customer_name"], "Firma A")
        self.assertNotEqual(answer["token"], second.json()["token"])
        # An older token stays valid after the next login.
        for token in (answer["token"], second.json()["token"]):
            self.assertEqual(self.changes(token).status, 200)

    def test_every_refusal_is_an_html_401_and_keeps_the_connection(self):
        cases = {
            "wrong password": {"app_password": "nope", "email": "alice@example.test"},
            "unknown address": {"app_password": "pw-alice", "email": "x@example.test"},
            "other user's password": {"app_password": "pw-bob", "email": "alice@example.test"},
            "address differs in case": {"app_password": "pw-alice",
                                        "email": "Alice@example.test"},
            "password missing": {"email": "alice@example.test"},
            "password not text": {"app_password": 5, "email": "alice@example.test"},
            "not an object": ["pw-alice", "alice@example.test"],
            "not JSON": b"app_password=pw-alice&email=alice@example.test",
            "empty body": b"",
        }
        conn = service.connect()
        for name, body in cases.items():
            with self.subTest(name):
                raw = body if isinstance(body, bytes) else json.dumps(body).encode()
                reply = self.login(raw, conn)
                self.assertEqual(reply.status, 401)
                self.assertEqual(reply.reason, "Unauthorized")
                self.assertEqual(reply.headers["Content-Type"], "text/html; charset=utf-8")
                self.assertIn("Ungültige Zugangsdaten", reply.body.decode("utf-8"))
        conn.close()


class FeedTests(ServiceCase):
    def test_each_user_sees_company_entries_and_only_their_own_personal_ones(self):
        self.put("company/a/b.txt", b"shared")
        self.put("user/7/mine.txt", b"alice's")
        self.put("user/8/theirs.txt", b"bob's")
        self.put("company/other.txt", b"carol's company", customer=200)

        alice = self.feed(self.alice)
        self.assertEqual(alice["changes"], [
            {"scope": "company", "user_id": None, "relative_path": "a/b.txt", "is_dir": False,
             "etag": sha1(b"shared"), "size": 6, "revision": 1, "deleted_at": None},
            {"scope": "user", "user_id": 7, "relative_path": "mine.txt", "is_dir": False,
             "etag": sha1(b"alice's"), "size": 7, "revision": 2, "deleted_at": None},
        ])
        # Bob's entry is hidden from Alice but still moves the customer's position.
        self.assertEqual(alice["current_revision"], 3)
        self.assertEqual([(e["relative_path"], e["revision"])
                          for e in self.feed(self.bob)["changes"]],
                         [("a/b.txt", 1), ("theirs.txt", 3)])
        carol = self.feed(self.carol, customer=200)
        self.assertEqual([(e["relative_path"], e["revision"]) for e in carol["changes"]],
                         [("other.txt", 1)])
        self.assertEqual(carol["current_revision"], 1)

    def test_since_selects_later_revisions_in_order(self):
        for i in range(5):
            self.put("company/f.txt", f"v{i}".encode())
        cases = [(-5, [1, 2, 3, 4, 5]), (0, [1, 2, 3, 4, 5]), (2, [3, 4, 5]), (5, []),
                 (99, [])]
        for since, want in cases:
            with self.subTest(since=since):
                answer = self.feed(self.alice, since=since)
                self.assertEqual([e["revision"] for e in answer["changes"]], want)
                self.assertEqual(answer["current_revision"], 5)
        self.assertEqual(self.feed(self.alice, customer=100)["changes"][-1]["etag"], sha1(b"v4"))

    def test_empty_feed_reports_position_zero(self):
        self.assertEqual(self.feed(self.alice), {"changes": [], "current_revision": 0})

    def test_deletions_and_directories(self):
        self.put("company/keep.txt", b"k")
        self.put("company/tree/x.txt", b"x")
        self.put("company/tree/sub/y.txt", b"y")
        service.control("POST", "/_control/dir?path=company/empty")
        service.control("DELETE", "/_control/file?path=company/keep.txt")
        service.control("DELETE", "/_control/dir?path=company/tree")
        service.control("DELETE", "/_control/file?path=company/keep.txt", expect=404)

        entries = self.feed(self.alice, since=3)["changes"]
        self.assertEqual([(e["relative_path"], e["is_dir"], e["revision"]) for e in entries],
                         [("empty", True, 4), ("keep.txt", False, 5), ("tree", True, 6)])
        self.assertIsNone(entries[0]["deleted_at"])
        for deleted in entries[1:]:
            self.assertRegex(deleted["deleted_at"], TIMESTAMP)
        # The files below a deleted directory go without entries of their own.
        self.assertEqual(self.files(), {})

    def test_feed_zero_changes_content_without_an_entry(self):
        self.put("company/quiet.txt", b"one", feed=False)
        service.control("POST", "/_control/dir?path=company/d&feed=0")
        service.control("DELETE", "/_control/file?path=company/quiet.txt&feed=0")
        self.put("company/quiet.txt", b"two", feed=False)
        self.assertEqual(self.feed(self.alice), {"changes": [], "current_revision": 0})
        self.assertEqual(self.files(), {"company/quiet.txt": {"etag": sha1(b"two"), "size": 3}})

    def test_refused_callers_get_401(self):
        cases = {
            "no header": {},
            "empty token": {"Authorization": "Bearer "},
            "unknown token": {"Authorization": "Bearer not-a-token"},
            "other scheme": {"Authorization": f"Basic {self.alice}"},
        }
        for name, headers in cases.items():
            with self.subTest(name):
                reply = service.call("GET", "/api/cloud/changes?customer_id=100&since=0",
                                     headers=headers)
                self.assertEqual(reply.status, 401)
        for name, token, customer in [("other customer's token", self.carol, 100),
                                      ("own token, other customer", self.alice, 200),
                                      ("customer written oddly", self.alice, "0100")]:
            with self.subTest(name):
                self.assertEqual(self.changes(token, customer).status, 401)

    def test_raw_entries_are_served_verbatim(self):
        self.put("company/real.txt", b"r")
        malformed = {"scope": 5, "relative_path": None, "surprise": [1, 2]}
        service.control("POST", "/_control/feed", malformed)
        service.control("POST", "/_control/feed",
                        {"scope": "user", "user_id": 8, "relative_path": "bob", "is_dir": False,
                         "revision": 10})
        service.control("POST", "/_control/feed", {"scope": "company", "relative_path": "late",
                                                    "is_dir": False})
        answer = self.feed(self.alice)
        self.assertEqual(answer["changes"][1], {**malformed, "revision": 2})
        # An explicit revision moves the position on, and later entries continue from it.
        self.assertEqual([e["revision"] for e in answer["changes"]], [1, 2, 11])
        self.assertEqual(answer["current_revision"], 11)

    def test_raw_body_replaces_the_answer_until_reset(self):
        raw = b'{"changes":[{"scope":"company"}],"current_revision":"x"} trailing'
        service.control("POST", "/_control/feed_raw?customer_id=100", raw)
        self.assertEqual(self.changes(self.alice).body, raw)
        self.assertEqual(self.changes(self.bob, since=7).body, raw)
        self.assertEqual(self.changes(self.carol, customer=200).json()["changes"], [])
        service.control("POST", "/_control/reset")
        token = service.control("POST", "/_control/account", ALICE)["token"]
        self.assertEqual(self.feed(token), {"changes": [], "current_revision": 0})


class FileTests(ServiceCase):
    def test_download_answers_content_tag_and_honours_if_none_match(self):
        content = bytes(range(256)) * 10
        self.put("company/data.bin", content)
        tag = sha1(content)
        reply = self.file_call("GET", "company/data.bin", self.alice)
        self.assertEqual((reply.status, reply.body), (200, content))
        self.assertEqual(reply.headers["ETag"], f'"{tag}"')
        self.assertEqual(reply.headers["Content-Type"], "application/octet-stream")

        cases = [(f'"{tag}"', 304), (f'W/"{tag}"', 304), ("*", 304), (f'"x", "{tag}"', 304),
                 ('"0000"', 200), ('""', 200)]
        conn = service.connect()
        for header, want in cases:
            with self.subTest(header):
                # One connection for all: a 304 that carried stray bytes would break the next.
                reply = self.file_call("GET", "company/data.bin", self.alice,
                                       headers={"If-None-Match": header}, conn=conn)
                self.assertEqual(reply.status, want)
                self.assertEqual(reply.body, b"" if want == 304 else content)
                self.assertEqual(reply.headers["ETag"], f'"{tag}"')
        conn.close()

    def test_area_rules_for_download_and_upload(self):
        self.put("user/8/bob.txt", b"b")
        cases = [
            ("company/new.txt", 404, 201),
            ("user/7/own.txt", 404, 201),
            ("user/8/bob.txt", 403, 403),
            ("user/07/own.txt", 403, 403),
            ("user/own.txt", 403, 403),
            ("users/7/x.txt", 403, 403),
            ("company", 403, 403),
            ("company/", 403, 403),
            ("Company/x.txt", 403, 403),
        ]
        for path, get_status, put_status in cases:
            with self.subTest(path):
                self.assertEqual(self.file_call("GET", path, self.alice).status, get_status)
                self.assertEqual(self.file_call("PUT", path, self.alice, b"z").status,
                                 put_status)
        self.assertEqual(self.file_call("GET", "user/8/bob.txt", self.bob).body, b"b")
        self.assertEqual(self.file_call("GET", "company/new.txt", self.carol,
                                        customer=200).status, 404)

    def test_upload_creates_then_overwrites_and_feeds(self):
        first = self.file_call("PUT", "company/r.txt", self.alice, b"v1")
        self.assertEqual(first.status, 201)
        self.assertEqual(first.json(), {"etag": sha1(b"v1"), "revision": 1})
        self.assertEqual(first.headers["ETag"], f'"{sha1(b"v1")}"')
        second = self.file_call("PUT", "company/r.txt", self.alice, b"v2!")
        self.assertEqual(second.status, 200)
        self.assertEqual(second.json(), {"etag": sha1(b"v2!"), "revision": 2})
        self.assertEqual(service.control("GET", "/_control/file?path=company/r.txt"), b"v2!")
        self.assertEqual([(e["size"], e["etag"]) for e in self.feed(self.bob)["changes"]],
                         [(2, sha1(b"v1")), (3, sha1(b"v2!"))])
        # Parent folders are implicit.
        self.assertEqual(self.file_call("PUT", "user/7/a/b/c/d.txt", self.alice, b"").status,
                         201)
        self.assertEqual(self.files()["user/7/a/b/c/d.txt"], {"etag": sha1(b""), "size": 0})

    def test_if_match(self):
        tag = sha1(b"old")
        cases = [
            ("current tag", "company/x.txt", f'"{tag}"', 200),
            ("bare current tag", "company/x.txt", tag, 200),
            ("other tag", "company/x.txt", '"0123"', 412),
            ("empty tag", "company/x.txt", '""', 412),
            ("weak current tag", "company/x.txt", f'W/"{tag}"', 412),
            ("file missing", "company/missing.txt", f'"{tag}"', 412),
            ("empty tag, file missing", "company/missing.txt", '""', 412),
        ]
        conn = service.connect()
        for name, path, header, want in cases:
            with self.subTest(name):
                self.put("company/x.txt", b"old", feed=False)
                before = service.control("GET", "/_control/revision")["current_revision"]
                # A body large enough that an undrained refusal would wreck the next request.
                body = b"n" * 300_000
                reply = self.file_call("PUT", path, self.alice, body,
                                       {"If-Match": header}, conn=conn)
                self.assertEqual(reply.status, want, reply.body)
                after = service.control("GET", "/_control/revision")["current_revision"]
                if want == 412:
                    self.assertEqual(after, before)
                    self.assertEqual(self.files()["company/x.txt"]["etag"], tag)
                    self.assertNotIn("company/missing.txt", self.files())
                else:
                    self.assertEqual(after, before + 1)
                    self.assertEqual(self.files()[path]["etag"], sha1(body))
                self.assertEqual(self.changes(self.alice, conn=conn).status, 200)
        conn.close()

    def test_expect_continue(self):
        self.put("company/e.txt", b"old")
        body = b"fresh content"

        def send_head(sock, if_match=None):
            lines = [f"PUT /api/cloud/file?customer_id=100&path=company/e.txt HTTP/1.1",
                     "Host: 127.0.0.1", f"Authorization: Bearer {self.alice}",
                     f"Content-Length: {len(body)}", "Expect: 100-continue"]
            if if_match:
                lines.append(f"If-Match: {if_match}")
            sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
            send_head(sock)
            self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            self.assertTrue(read_until_closed_or(sock, b"}").startswith(b"HTTP/1.1 200 OK"))
        self.assertEqual(self.files()["company/e.txt"]["etag"], sha1(body))

        # A refused upload is answered before the body travels, and the connection ends,
        # since the body the client still holds would otherwise be read as a request.
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
            send_head(sock, if_match='"stale"')
            answer = read_until_closed_or(sock, None)
            self.assertTrue(answer.startswith(b"HTTP/1.1 412 Precondition Failed\r\n"), answer)
            self.assertNotIn(b"100 Continue", answer)
            self.assertIn(b"Connection: close", answer)

    def test_paths_are_percent_decoded_as_utf8(self):
        cases = [
            ("company/Ordner A/Bericht ü+1.txt",
             "company/Ordner%20A/Bericht%20%C3%BC%2B1.txt"),
            ("company/a+b.txt", "company/a+b.txt"),  # a literal plus is not a space
            ("company/100%&?#.txt", "company/100%25%26%3F%23.txt"),
            ("user/7/日本.txt", "user/7/%E6%97%A5%E6%9C%AC.txt"),
        ]
        for path, encoded in cases:
            with self.subTest(path):
                target = f"/api/cloud/file?customer_id=100&path={encoded}"
                auth = {"Authorization": f"Bearer {self.alice}"}
                self.assertEqual(service.call("PUT", target, path.encode(), auth).status, 201)
                self.assertEqual(service.call("GET", target, None, auth).body, path.encode())
                self.assertIn(path, self.files())
        rel = [e["relative_path"] for e in self.feed(self.alice)["changes"]]
        self.assertEqual(rel, ["Ordner A/Bericht ü+1.txt", "a+b.txt", "100%&?#.txt",
                               "日本.txt"])
        bad = service.call("GET", "/api/cloud/file?customer_id=100&path=company/%FF.txt",
                           headers={"Authorization": f"Bearer {self.alice}"})
        self.assertEqual(bad.status, 400)

    def test_large_and_chunked_uploads_hash_the_whole_stream(self):
        # Not a multiple of the server's read size, so the last partial piece counts too.
        content = os.urandom((3 << 20) + 12345)
        reply = self.file_call("PUT", "company/big.bin", self.alice, content)
        self.assertEqual(reply.json()["etag"], sha1(content))
        self.assertEqual(self.file_call("GET", "company/big.bin", self.alice).body, content)

        pieces = [content[:70000], content[70000:1_500_000], content[1_500_000:]]
        reply = self.file_call("PUT", "company/chunked.bin", self.alice, iter(pieces),
                               encode_chunked=True)
        self.assertEqual(reply.status, 201)
        self.assertEqual(self.files()["company/chunked.bin"],
                         {"etag": sha1(content), "size": len(content)})

    def test_unknown_routes(self):
        cases = [("GET", "/"), ("GET", "/api/cloud/other"), ("GET", "/api/cloud/file/x"),
                 ("POST", "/api/cloud/change"), ("GET", "/_control/nothing")]
        for method, target in cases:
            with self.subTest(target):
                # A body on a refused request is read away; the next request then parses.
                body = b"leftover" if method == "POST" else None
                self.assertEqual(service.call(method, target, body).status, 404)
        self.assertEqual(self.file_call("POST", "company/x", self.alice, b"x").status, 405)


class FramingTests(ServiceCase):
    def test_unreadable_request_bodies_get_400_and_a_closed_connection(self):
        put = "PUT /api/cloud/file?customer_id=100&path=company/x HTTP/1.1\r\nHost: x\r\n"
        cases = {
            "length not a number": "Content-Length: ab\r\n\r\nab",
            "negative length": "Content-Length: -1\r\n\r\n",
            "unknown transfer coding": "Transfer-Encoding: gzip\r\n\r\n",
            "bad chunk size": "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
        }
        for name, rest in cases.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
                    sock.sendall(f"{put}Authorization: Bearer {self.alice}\r\n{rest}".encode())
                    answer = read_until_closed_or(sock, None)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
        self.assertEqual(self.files(), {})


class ControlTests(ServiceCase):
    def test_reset_forgets_all_but_the_startup_state(self):
        self.put("company/a.txt", b"a")
        service.control("POST", "/_control/feed_raw", b"garbage")
        self.add_fault(path_prefix="/api/cloud/changes", status=500, count=-1)
        service.call("GET", "/api/cloud/anything")
        service.control("POST", "/_control/reset")
        self.assertEqual(self.files(customer=100), {})
        self.assertEqual(service.control("GET", "/_control/requests"), [])
        self.assertEqual(service.control("GET", "/_control/fault"), [])
        self.assertEqual(service.control("GET", "/_control/revision?customer_id=100"),
                         {"current_revision": 0})
        # Accounts added by tests and their tokens are gone.
        self.assertEqual(self.changes(self.alice).status, 401)
        self.assertEqual(service.call("POST", "/api/cloud/auth/login", json.dumps(
            {"app_password": "pw-alice", "email": "alice@example.test"})).status, 401)

    def test_requests_are_recorded_as_received(self):
        service.control("DELETE", "/_control/requests")
        self.file_call("PUT", "company/Ä b.txt", self.alice, b"0123456789",
                       {"X-Odd-CASE": "v1", "If-Match": '""'})
        self.changes(self.alice, since=-5)
        self.put("company/control-only.txt", b"not recorded")
        recorded = service.control("GET", "/_control/requests")
        self.assertEqual([(r["method"], r["path"]) for r in recorded],
                         [("PUT", "/api/cloud/file"), ("GET", "/api/cloud/changes")])
        put, get = recorded
        self.assertEqual(put["query"], "customer_id=100&path=company/%C3%84%20b.txt")
        self.assertEqual(put["headers"]["X-Odd-CASE"], "v1")
        self.assertEqual(put["headers"]["If-Match"], '""')
        self.assertEqual(put["headers"]["Authorization"], f"Bearer {self.alice}")
        self.assertEqual(put["body_size"], 10)
        self.assertEqual(get["query"], "customer_id=100&since=-5")
        self.assertEqual(get["body_size"], 0)
        service.control("DELETE", "/_control/requests")
        self.assertEqual(service.control("GET", "/_control/requests"), [])

    def test_file_routes_and_refused_input(self):
        created = self.put("user/8/x.txt", b"hello")
        self.assertEqual(created, {"etag": sha1(b"hello"), "revision": 1})
        self.assertEqual(service.control("GET", "/_control/file?path=user/8/x.txt"), b"hello")
        service.control("GET", "/_control/file?path=user/8/none.txt", expect=404)
        self.assertEqual(self.files(), {"user/8/x.txt": {"etag": sha1(b"hello"), "size": 5}})
        for bad in ["other/x.txt", "user/abc/x.txt", "company", ""]:
            with self.subTest(bad):
                service.control("PUT", f"/_control/file?path={bad}", b"x", expect=400)
        service.control("POST", "/_control/account", {"email": "x"}, expect=400)
        for fault in [{"stauts": 500}, {"status": 500, "count": 0}, {"status": "500"},
                      {"headers": {"ETag": {"raw_hex": "zz"}}}]:
            with self.subTest(fault=fault):
                service.control("POST", "/_control/fault", fault, expect=400)
        self.assertEqual(service.control("GET", "/_control/fault"), [])

    def test_user_paths_default_to_that_users_customer(self):
        self.put("user/9/c.txt", b"carol")
        self.assertIn("user/9/c.txt", self.files(customer=200))
        self.assertEqual(self.feed(self.carol, customer=200)["current_revision"], 1)
        self.assertEqual(service.control("GET", "/_control/revision"), {"current_revision": 0})


class FaultTests(ServiceCase):
    def setUp(self):
        super().setUp()
        self.content = b"0123456789" * 1000
        self.put("company/f.bin", self.content)

    def test_status_fault_is_used_count_times_then_the_real_answer_returns(self):
        # 204 carries no body even if the fault has one; the next answer must still parse.
        cases = [(500, 2, "Internal Server Error"), (503, 1, "Service Unavailable"),
                 (204, 1, "No Content"), (599, 1, "")]
        for status, count, reason in cases:
            with self.subTest(status):
                self.add_fault(method="GET", path_prefix="/api/cloud/changes", status=status,
                               count=count)
                for _ in range(count):
                    reply = self.changes(self.alice)
                    self.assertEqual((reply.status, reply.reason), (status, reason))
                self.assertEqual(self.changes(self.alice).status, 200)

    def test_faults_match_method_path_and_logical_path(self):
        self.put("company/g.bin", b"g")
        self.add_fault(method="PUT", status=500, count=-1)
        self.add_fault(logical_path="company/g.bin", status=404, count=-1)
        cases = [("GET", "company/f.bin", 200), ("GET", "company/g.bin", 404),
                 ("PUT", "company/f.bin", 500), ("GET", "company/g.bin", 404)]
        for method, path, want in cases:
            with self.subTest(method=method, path=path):
                body = b"new" if method == "PUT" else None
                self.assertEqual(self.file_call(method, path, self.alice, body).status, want)
        self.assertEqual(self.changes(self.alice).status, 200)
        service.control("DELETE", "/_control/fault")
        self.assertEqual(self.file_call("GET", "company/g.bin", self.alice).status, 200)

    def test_fault_can_replace_a_login_answer(self):
        self.add_fault(path_prefix="/api/cloud/auth/login", status=200,
                       headers={"Content-Type": "application/json"},
                       body='{"customer_id":1}')
        reply = service.call("POST", "/api/cloud/auth/login", b"{}")
        self.assertEqual((reply.status, reply.body), (200, b'{"customer_id":1}'))
        self.assertEqual(reply.headers.get_all("Content-Type"), ["application/json"])

    def test_cut_download_sends_full_length_then_closes(self):
        self.add_fault(method="GET", path_prefix="/api/cloud/file", cut_after=1234)
        conn = service.connect()
        conn.request("GET", f"/api/cloud/file?customer_id=100&path=company/f.bin",
                     headers={"Authorization": f"Bearer {self.alice}"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.headers["Content-Length"], str(len(self.content)))
        with self.assertRaises(http.client.IncompleteRead) as caught:
            resp.read()
        self.assertEqual(caught.exception.partial, self.content[:1234])
        conn.close()
        self.assertEqual(self.file_call("GET", "company/f.bin", self.alice).body, self.content)

    def test_cut_upload_reads_part_then_closes_without_answer(self):
        service.control("DELETE", "/_control/requests")
        self.add_fault(method="PUT", cut_after=1000)
        conn = service.connect()
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.file_call("PUT", "company/f.bin", self.alice, b"x" * 200_000, conn=conn)
        conn.close()
        self.assertEqual(self.files()["company/f.bin"]["etag"], sha1(self.content))
        self.assertEqual(service.control("GET", "/_control/requests")[0]["body_size"], 1000)

    def test_redirects(self):
        target = "/api/cloud/changes?customer_id=100&since=0"
        self.add_fault(path_prefix="/api/cloud/changes", redirect_loop=True)
        for _ in range(12):
            reply = service.call("GET", target, headers={"Authorization": f"Bearer {self.alice}"})
            self.assertEqual(reply.status, 302)
            self.assertEqual(reply.headers["Location"], f"http://127.0.0.1:{service.port}{target}")
        service.control("DELETE", "/_control/fault")

        self.add_fault(path_prefix="/api/cloud/changes", redirect_to="/api/cloud/elsewhere")
        self.assertEqual(self.changes(self.alice).headers["Location"], "/api/cloud/elsewhere")
        self.assertEqual(self.changes(self.alice).status, 200)

    def test_redirect_status_is_chosen_and_checked(self):
        for status in (300, 301, 303, 304, 306, 307, 308, 399):
            with self.subTest(status):
                self.add_fault(path_prefix="/api/cloud/changes", redirect_to="/elsewhere",
                               redirect_status=status)
                reply = self.changes(self.alice)
                self.assertEqual((reply.status, reply.headers["Location"]), (status, "/elsewhere"))
        service.control("POST", "/_control/fault", {"redirect_to": "/x", "redirect_status": 309},
                        expect=400)

    def test_trickled_body_arrives_whole_and_a_reset_cuts_it_short(self):
        # A short file: each byte of a trickled answer costs a write and a sleep.
        self.put("company/short.bin", b"0123456789")
        self.add_fault(logical_path="company/short.bin", trickle_ms=1, headers={"X-Slow": "1"})
        reply = self.file_call("GET", "company/short.bin", self.alice)
        self.assertEqual((reply.status, reply.headers["X-Slow"], reply.body), (200, "1", b"0123456789"))

        self.add_fault(logical_path="company/f.bin", trickle_ms=1000)
        with socket.create_connection(("127.0.0.1", service.port), timeout=10) as sock:
            sock.sendall(f"GET /api/cloud/file?customer_id=100&path=company/f.bin HTTP/1.1\r\n"
                         f"Host: x\r\nAuthorization: Bearer {self.alice}\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += sock.recv(65536)
            self.assertIn(f"Content-Length: {len(self.content)}".encode(), data)
            other = service.connect()
            service.call("POST", "/_control/reset", b"", conn=other)
            other.close()
            body = read_until_closed_or(sock, None)
            self.assertLess(len(body), len(self.content))

    def test_header_overrides_reach_the_wire_as_given(self):
        cases = [
            ({"ETag": 'W/"x1"'}, b'\r\nETag: W/"x1"\r\n'),
            ({"ETag": {"raw_hex": "22ff22"}}, b'\r\nETag: "\xff"\r\n'),
            ({"X-Extra": "1"}, b"\r\nX-Extra: 1\r\n"),
        ]
        for headers, want in cases:
            with self.subTest(headers):
                self.add_fault(logical_path="company/f.bin", headers=headers)
                head = raw_get_head(f"/api/cloud/file?customer_id=100&path=company/f.bin",
                                    self.alice)
                self.assertIn(want, head)
                self.assertEqual(head.count(b"ETag:"), 1)
        self.add_fault(logical_path="company/f.bin", headers={"ETag": None})
        reply = self.file_call("GET", "company/f.bin", self.alice)
        self.assertEqual((reply.status, reply.headers["ETag"]), (200, None))

    def test_delay(self):
        self.add_fault(path_prefix="/api/cloud/changes", delay_ms=300)
        started = time.monotonic()
        self.assertEqual(self.changes(self.alice).status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_stall_holds_until_the_client_gives_up_or_a_reset(self):
        self.add_fault(path_prefix="/api/cloud/changes", stall=True, count=2)
        impatient = service.connect(timeout=0.3)
        with self.assertRaises(TimeoutError):
            self.changes(self.alice, conn=impatient)
        impatient.close()

        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
            sock.sendall(f"GET /api/cloud/changes?customer_id=100&since=0 HTTP/1.1\r\n"
                         f"Host: x\r\nAuthorization: Bearer {self.alice}\r\n\r\n".encode())
            def reset_soon():
                # Once the fault list is empty this request holds the last stall.
                other = service.connect()
                while json.loads(service.call("GET", "/_control/fault", conn=other).body):
                    time.sleep(0.02)
                service.call("POST", "/_control/reset", b"", conn=other)
                other.close()
            resetter = threading.Thread(target=reset_soon)
            resetter.start()
            self.assertEqual(sock.recv(100), b"")  # closed, never answered
            resetter.join()

    def wait_for_activity(self, want):
        """Polls the activity route until `want` holds for it; fails after a deadline."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            seen = service.control("GET", "/_control/activity")
            if want(seen):
                return seen
            time.sleep(0.01)
        self.fail(f"activity never reached the state waited for; last {seen}")

    def test_hold_waits_for_the_release_and_activity_shows_it(self):
        idle = service.control("GET", "/_control/activity")
        self.assertEqual(idle["held"], 0)
        self.add_fault(method="PUT", hold=True)
        uploader = service.connect()
        replies = []
        upload = threading.Thread(target=lambda: replies.append(
            self.file_call("PUT", "company/held.txt", self.alice, b"held", conn=uploader)))
        upload.start()
        try:
            busy = self.wait_for_activity(lambda a: a["held"] == 1)
            self.assertEqual(busy["connections"], idle["connections"] + 1)
            self.assertEqual(service.call("GET", "/_control/file?path=company/held.txt").status,
                             404, "a held upload is not stored yet")
        finally:
            self.assertEqual(service.control("POST", "/_control/release"), {"released": 1})
            upload.join(timeout=20)
        self.assertEqual(replies[0].status, 201)
        self.assertEqual(service.control("GET", "/_control/file?path=company/held.txt"), b"held")
        self.assertEqual(service.control("GET", "/_control/activity")["held"], 0)
        uploader.close()
        self.wait_for_activity(lambda a: a["connections"] == idle["connections"])

    def test_a_reset_lets_held_requests_go(self):
        self.add_fault(path_prefix="/api/cloud/changes", hold=True)
        replies = []
        waiting = threading.Thread(target=lambda: replies.append(
            self.changes(self.alice, conn=service.connect())))
        waiting.start()
        self.wait_for_activity(lambda a: a["held"] == 1)
        service.control("POST", "/_control/reset")
        waiting.join(timeout=20)
        self.assertEqual(replies[0].status, 401, "the account went with the reset")
        self.assertEqual(service.control("GET", "/_control/activity")["held"], 0)


class KeepAliveTests(ServiceCase):
    def test_thousand_requests_on_one_connection(self):
        self.put("company/small.txt", b"s" * 100)
        self.put("company/large.bin", b"l" * 300_000)
        # The mix a sync run sends: feed, downloads of either size, uploads.
        calls = [
            lambda conn: self.changes(self.alice, conn=conn),
            lambda conn: self.file_call("GET", "company/small.txt", self.alice, conn=conn),
            lambda conn: self.file_call("GET", "company/large.bin", self.alice, conn=conn),
            lambda conn: self.file_call("PUT", "user/7/up.txt", self.alice, b"u", conn=conn),
        ]
        conn = service.connect()
        self.changes(self.alice, conn=conn)
        sock = conn.sock
        started = time.monotonic()
        for i in range(1000):
            reply = calls[i % len(calls)](conn)
            self.assertIn(reply.status, (200, 201))
        elapsed = time.monotonic() - started
        self.assertIs(conn.sock, sock, "the connection was reopened")
        # Not a speed check: a head and body sent apart stall each answer on the peer's
        # delayed ACK (40 ms), which makes this loop take 40 s or more.
        self.assertLess(elapsed, 30)
        conn.close()


class LifecycleTests(unittest.TestCase):
    def test_port_file_sigterm_and_temporary_data(self):
        tmp = tempfile.mkdtemp(prefix="refsvc-tmp-")
        try:
            svc = Service(env={**os.environ, "TMPDIR": tmp})
            self.assertRegex(svc.port_text, r"^[1-9][0-9]*\n$")
            token = svc.control("POST", "/_control/account", ALICE)["token"]
            svc.call("PUT", "/api/cloud/file?customer_id=100&path=company/a", b"a",
                     {"Authorization": f"Bearer {token}"})
            self.assertNotEqual(os.listdir(tmp), [])
            self.assertEqual(svc.stop(), 0)
            self.assertEqual(os.listdir(tmp), [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_given_data_dir_holds_the_content_and_stays(self):
        data = tempfile.mkdtemp(prefix="refsvc-data-")
        try:
            svc = Service("--data-dir", data)
            svc.control("POST", "/_control/account", ALICE)
            svc.control("PUT", "/_control/file?path=company/x", b"on disk", expect=201)
            self.assertEqual(svc.stop(signal.SIGINT), 0)
            blobs = []
            for root, _, names in os.walk(data):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        blobs.append(f.read())
            self.assertIn(b"on disk", blobs)
        finally:
            shutil.rmtree(data, ignore_errors=True)

    def test_demo_account_and_files(self):
        svc = Service("--demo")
        try:
            login = svc.call("POST", "/api/cloud/auth/login", json.dumps(
                {"app_password": "demo-app-password", "email": "demo@orbitfolio.test"}))
            answer = login.json()
            self.assertEqual({k: v for k, v in answer.items() if k != "token"},
                             {"customer_id": 4711, "user_id": 42, "display_name": "Demo Nutzerin",
                              "customer_name": "Demo GmbH"})
            feed = svc.call("GET", "/api/cloud/changes?customer_id=4711&since=0",
                            headers={"Authorization": f"Bearer {answer['token']}"}).json()
            paths = {("user/42/" if e["scope"] == "user" else "company/") + e["relative_path"]
                     for e in feed["changes"] if not e["is_dir"]}
            self.assertLessEqual({"company/Willkommen.txt", "company/Projekte/Plan.md",
                                  "user/42/Notizen.txt"}, paths)
            files = svc.control("GET", "/_control/files")
            self.assertEqual(set(files), paths)
            svc.control("POST", "/_control/reset")
            self.assertEqual(svc.call("POST", "/api/cloud/auth/login", json.dumps(
                {"app_password": "demo-app-password", "email": "demo@orbitfolio.test"}))
                .status, 200)
        finally:
            svc.stop()

    def test_accounts_file_tokens_survive_reset(self):
        tmp = tempfile.mkdtemp(prefix="refsvc-acc-")
        path = os.path.join(tmp, "accounts.json")
        with open(path, "w") as f:
            json.dump([{**CAROL, "token": "fixed-token"}], f)
        svc = Service("--accounts-file", path)
        try:
            for _ in range(2):
                reply = svc.call("GET", "/api/cloud/changes?customer_id=200&since=0",
                                 headers={"Authorization": "Bearer fixed-token"})
                self.assertEqual(reply.status, 200)
                svc.control("POST", "/_control/reset")
        finally:
            svc.stop()
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl program")
    def test_tls(self):
        tmp = tempfile.mkdtemp(prefix="refsvc-tls-")
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        svc = Service("--tls-cert", cert, "--tls-key", key, "--demo")
        try:
            context = ssl.create_default_context(cafile=cert)
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=context, timeout=5)
            for _ in range(3):  # keep-alive over TLS
                conn.request("POST", "/api/cloud/auth/login", json.dumps(
                    {"app_password": "demo-app-password", "email": "demo@orbitfolio.test"}))
                self.assertEqual(conn.getresponse().read()[:9], b'{"token":')
            conn.close()
        finally:
            svc.stop()
            shutil.rmtree(tmp, ignore_errors=True)


def read_until_closed_or(sock: socket.socket, end: bytes | None) -> bytes:
    data = b""
    while True:
        piece = sock.recv(65536)
        data += piece
        if not piece or (end is not None and data.endswith(end)):
            return data


def raw_get_head(target: str, token: str) -> bytes:
    with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                     "Connection: close\r\n\r\n".encode())
        data = read_until_closed_or(sock, None)
    return data.split(b"\r\n\r\n", 1)[0] + b"\r\n"


if __name__ == "__main__":
    unittest.main()

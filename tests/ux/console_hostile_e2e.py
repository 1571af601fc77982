#!/usr/bin/python3
"""The console against hostile clients, with real peers (python3-websockets,
http.client, curl, the stock Thrift client): WebSocket origins and open checks,
monitor streams whose peers leave, failed logins on every login path, frame
headers, absolute-form request targets, what the client port serves, and the
console and the command-line tool through a TLS-terminating proxy.

Several source addresses on the loopback network (127.0.0.x) stand for several
clients, so that each test meets the login guard's per-address counts alone.

usage: console_hostile_e2e.py --kiv <kiv binary> --genpy <generated Thrift code> [unittest arguments]
"""
import argparse
import asyncio
import http.client
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_peer import Curl, Server, cookie_suffix, tempdir, with_accounts  # noqa: E402
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--genpy", required=True)
ARGS, REST = parser.parse_known_args()
kivrun.use_genpy(ARGS.genpy)

import websockets  # noqa: E402

ROUTES = ["/monitorData", "/export", "/exportincr", "/exportfile", "/import", "/importfile"]
MIB = 1 << 20


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Base(unittest.TestCase):
    """One server with the administrator root and the observer view, its console
    and client ports and its RPC port."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempdir("console_hostile_")
        rpc = kivrun.free_ports(1)[0]
        cls.server = with_accounts(Server(ARGS.kiv, cls.dir, {"adminusername": "root", "adminpassword": "root-pw",
                                                              "opaddr": "127.0.0.1:%d" % rpc}, client=True))
        cls.rpc_port = rpc
        kivrun.wait_for_port(rpc, cls.server.proc, "kiv rpc")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @property
    def own(self):
        return self.server.base  # http://127.0.0.1:<console port>

    def session(self, user="root", pwd="root-pw"):
        """A logged-in curl and its session cookie header."""
        c = Curl(self.server, self.dir, "s%d" % id(object()))
        self.assertEqual(c.login(user, pwd).status, 302)
        name = "t" + cookie_suffix(self.server.node_id())
        with open(c.jar) as f:
            sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
        return c, {"Cookie": "%s=%s" % (name, sid)}

    def ws_url(self, path):
        return "ws://127.0.0.1:%d%s" % (self.server.port, path)

    def upload(self, name, content):
        c = Curl(self.server, self.dir, "prog")
        a = c.request("/append/", form={"filename": name}, files={"file": ("f", content)},
                      headers={"username": "root", "password": "root-pw"}, origin=False)
        self.assertEqual(a.json()["status"], True, a.text)


class WebSocketOrigins(Base):
    @staticmethod
    async def attempt(url, origin, headers):
        try:
            async with websockets.connect(url, origin=origin, extra_headers=headers,
                                          open_timeout=30, close_timeout=1):
                return 101
        except websockets.InvalidStatusCode as e:
            return e.status_code

    def test_the_monitor_accepts_only_the_consoles_own_origin(self):
        _, cookie = self.session()
        origins = {
            self.own: 101,
            "https://127.0.0.1:%d" % self.server.port: 101,       # the scheme is not compared
            "http://localhost:%d" % self.server.port: 403,        # another host name
            "http://127.0.0.1:%d" % self.server.client_port: 403,  # same host, the client port
            "http://127.0.0.1": 403,
            "http://evil.example": 403,
            "null": 403,
        }
        for origin, want in origins.items():
            with self.subTest(origin=origin):
                self.assertEqual(run(self.attempt(self.ws_url("/monitorData"), origin, cookie)), want)

    def test_export_and_import_routes_take_any_origin(self):
        # Their credentials come only from headers a browser cannot set on a WebSocket.
        headers = {"username": "root", "password": "root-pw"}
        origins = {
            "http://127.0.0.1": 101,  # what the command-line tool sends
            self.own: 101,
            "http://evil.example": 101,
            "null": 403,  # not an origin at all
        }
        for path in ROUTES[1:]:
            for origin, want in origins.items():
                with self.subTest(path=path, origin=origin):
                    self.assertEqual(run(self.attempt(self.ws_url(path), origin, headers)), want)


class OpenCheck(Base):
    """An unauthenticated peer sends a whole large message to /importfile while the
    open check decides. The server must not read it: the peer can push no more
    than the two sockets' buffers before the refusal ({1}, then the close)."""

    def handshake(self, path):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Origin: %s\r\nusername: root\r\npassword: wrong\r\n\r\n"
                   % (path, self.server.port, self.own)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        return s

    def test_nothing_is_read_before_the_open_check_has_decided(self):
        # What the kernel may hold: this side's send buffer (fixed here), and the
        # server's receive buffer, which grows only as the server reads.
        with open("/proc/sys/net/ipv4/tcp_rmem") as f:
            server_buffer = int(f.read().split()[1])
        size = 32 * MIB  # the largest message /importfile takes here (data.maxsize 64 KiB)
        s = self.handshake("/importfile")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
        bound = s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) + server_buffer + MIB
        self.assertLess(bound, size // 4, "socket buffers too large for this test")
        # One binary frame with the all-zero masking key: the payload goes as it is.
        s.sendall(bytes([0x82, 0xFF]) + size.to_bytes(8, "big") + b"\0\0\0\0")
        s.settimeout(0.2)
        chunk = bytes(MIB)
        pushed = 0
        deadline = time.monotonic() + 1.5  # the refused check closes 2 s after its answer
        while pushed < size and time.monotonic() < deadline:
            try:
                pushed += s.send(chunk[:min(len(chunk), size - pushed)])
            except socket.timeout:
                pass
        s.close()
        self.assertLess(pushed, bound, "the server read %d bytes of a refused peer's message" % pushed)


class MonitorStreams(Base):
    def test_a_stream_whose_peer_left_frees_its_slot(self):
        _, cookie = self.session()

        async def viewer(interval, samples=1):
            ws = await websockets.connect(self.ws_url("/monitorData"), origin=self.own, extra_headers=cookie,
                                          open_timeout=30, close_timeout=1, ping_interval=None)
            await ws.send(interval)
            for _ in range(samples):
                await asyncio.wait_for(ws.recv(), 20)
            return ws

        async def go():
            # Sixteen viewers ask for a sample an hour and leave: half drop the
            # connection, half close it properly.
            for round_ in range(2):
                left = [await viewer("3600") for _ in range(16)]
                for i, ws in enumerate(left):
                    if i % 2:
                        ws.transport.abort()
                    else:
                        await ws.close()
                # Sixteen new viewers each get their stream (a slot frees as soon as its peer has gone).
                start = time.monotonic()
                fresh = []
                while len(fresh) < 16 and time.monotonic() - start < 30:
                    try:
                        fresh.append(await viewer("1", samples=2))
                    except (websockets.ConnectionClosed, asyncio.TimeoutError):
                        await asyncio.sleep(0.1)
                self.assertEqual(len(fresh), 16, "round %d" % round_)
                for ws in fresh:
                    await ws.close()
        run(go())

    def test_a_message_sent_while_streaming_does_not_stop_the_stream(self):
        _, cookie = self.session()

        async def go():
            async with websockets.connect(self.ws_url("/monitorData"), origin=self.own, extra_headers=cookie,
                                          open_timeout=30, close_timeout=1) as ws:
                await ws.send("1")
                await asyncio.wait_for(ws.recv(), 20)
                await ws.ping()  # control frames are answered meanwhile
                await ws.send("x")
                for _ in range(2):
                    await asyncio.wait_for(ws.recv(), 20)
        run(go())


class Logins(Base):
    """Failed logins on each path: the first five are checked and logged, then
    the attempts are refused unchecked ("try again later") for a doubling time;
    the right password works once the time is over."""

    def wait_out(self, seconds):
        time.sleep(seconds + 0.2)

    def log_lines(self, name):
        return [line for line in self.server.output().splitlines() if '"%s"' % name in line]

    def form(self, source, name, pwd):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30,
                                          source_address=(source, 0))
        body = "type=1&name=%s&pwd=%s" % (name, pwd)
        conn.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        conn.close()
        return r.status, r.getheader("Retry-After")

    def header_upload(self, source, name, pwd):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30,
                                          source_address=(source, 0))
        body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n")
        conn.request("POST", "/append/guard/x", body, {"Content-Type": "multipart/form-data; boundary=b",
                                                       "username": name, "password": pwd})
        r = conn.getresponse()
        r.read()
        conn.close()
        return r.status, r.getheader("Retry-After")

    def ws_export(self, source, name, pwd):
        async def go():
            ws = await websockets.connect(self.ws_url("/exportincr"), origin=self.own, local_addr=(source, 0),
                                          extra_headers={"username": name, "password": pwd}, open_timeout=30)
            try:
                await ws.send((1).to_bytes(8, "big") + (1).to_bytes(8, "big"))
                return "refused" if await asyncio.wait_for(ws.recv(), 20) == b"\x01" else "open"
            finally:
                ws.transport.abort()  # without waiting for the refused connection's close
        return run(go())

    def rpc_auth(self, source, name, pwd):
        from kivrpc import KivIface
        from kivrpc.ttypes import KivAuth
        from thrift.protocol import TCompactProtocol
        from thrift.transport import TSocket, TTransport
        raw = socket.socket()
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", self.rpc_port))
        sock = TSocket.TSocket()
        sock.setHandle(raw)
        transport = TTransport.TBufferedTransport(sock)
        client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
        try:
            ack = client.Auth(KivAuth(name, pwd))
            return 0 if ack.ok else ack.error.code
        finally:
            transport.close()

    def check_path(self, attempt, source, name, refused, accepted, wrong_answer):
        """Five wrong passwords are checked, then even the right one is refused
        until the lock is over; after it the right password works."""
        secret = "s3cret-%s" % name
        for _ in range(5):
            self.assertEqual(attempt(source, name, secret), wrong_answer)
        for pwd in [secret, "root-pw"]:
            self.assertEqual(attempt(source, name, pwd), refused)
        self.wait_out(1)
        self.assertEqual(attempt(source, name, "root-pw"), accepted)
        lines = self.log_lines(name)
        self.assertEqual(len([line for line in lines if "WARN failed login of" in line]), 5, lines)
        self.assertTrue(all(source in line for line in lines), lines)
        self.assertTrue(any("refused" in line for line in lines), lines)
        self.assertNotIn(secret, self.server.output())

    def account(self, name, pwd="root-pw", type_="2"):
        admin, _ = self.session()
        admin.request("/init?type=1", data={"adminName": name, "adminPwd": pwd, "adminType": type_})

    def test_console_form(self):
        self.account("formuser")
        self.check_path(self.form, "127.0.0.11", "formuser", (429, "1"), (302, None), (200, None))

    def test_header_credentials(self):
        self.account("hdruser", type_="1")
        self.check_path(self.header_upload, "127.0.0.12", "hdruser", (429, "1"), (200, None), (401, None))

    def test_websocket_open_check(self):
        self.account("wsuser")
        self.check_path(self.ws_export, "127.0.0.13", "wsuser", "refused", "open", "refused")

    def test_rpc_auth(self):
        self.account("rpcuser")
        self.check_path(self.rpc_auth, "127.0.0.14", "rpcuser", 4102, 0, 4102)

    def test_an_address_with_five_failures_waits_for_every_account(self):
        for i in range(5):
            self.assertEqual(self.form("127.0.0.50", "nobody%d" % i, "guess")[0], 200)
        self.assertEqual(self.form("127.0.0.50", "view", "view-pw")[0], 429)
        self.assertEqual(self.form("127.0.0.51", "view", "view-pw")[0], 302)


class FrameAndTarget(Base):
    def test_console_answers_cannot_be_framed(self):
        c, _ = self.session()
        anon = Curl(self.server, self.dir, "frameanon")
        answers = [anon.request(p) for p in ["/login", "/", "/file", "/about", "/bootstrap.css", "/lang?lang=en"]]
        answers += [c.request(p) for p in ["/", "/file", "/fragment", "/monitor", "/about", "/r/none", "/r/"]]
        answers += [c.request("/filedata", data={"searchType": "2", "prevName": "x"}),
                    c.request("/file", data={"atype": "1"}),
                    c.request("/rename", data={"path": "a", "newpath": "a"}),
                    anon.login("root", "wrong"),
                    anon.request("/append/x", files={"file": ("x", b"x")})]
        for a in answers:
            self.assertEqual(a.header("x-frame-options"), "DENY", a.headers)
            self.assertIn("frame-ancestors 'none'", a.header("content-security-policy"), a.headers)

    def absolute(self, c, method, target, origin, headers=None, form=None):
        """curl with an absolute-form request target."""
        args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-b", c.jar, "-X", method,
                "--request-target", target, "-H", "Origin: " + origin]
        for k, v in (headers or {}).items():
            args += ["-H", "%s: %s" % (k, v)]
        for k, v in (form or {}).items():
            args += ["-F", "%s=%s" % (k, v)]
        args.append(self.own + "/")
        return int(subprocess.run(args, check=True, capture_output=True).stdout)

    def test_the_origin_check_ignores_an_absolute_target(self):
        self.upload("abs/keep", b"keep")
        c, _ = self.session()
        self.assertEqual(self.absolute(c, "DELETE", "http://evil.example/delete/abs/keep", "http://evil.example"), 403)
        self.assertEqual(self.absolute(c, "POST", "http://evil.example/rename?path=abs/keep&newpath=abs/gone",
                                       "http://evil.example"), 403)
        listed = c.request("/filedata", data={"searchType": "2", "prevName": "abs/"}).text
        self.assertIn('"abs/keep"', listed)
        self.assertNotIn('"abs/gone"', listed)
        # The console's own origin with an absolute target is still the console.
        self.assertEqual(self.absolute(c, "DELETE", "http://127.0.0.1:%d/delete/abs/keep" % self.server.port,
                                       self.own), 200)

    def test_upload_names_come_from_the_path(self):
        c = Curl(self.server, self.dir, "absprog")
        h = {"username": "root", "password": "root-pw"}
        self.assertEqual(self.absolute(c, "POST", "http://evil.example/append/abs/from-path", "http://evil.example",
                                       headers=h, form={"file": "@/dev/null;filename=ignored"}), 200)
        local = os.path.join(self.dir, "one")
        with open(local, "wb") as f:
            f.write(b"1")
        self.assertEqual(self.absolute(c, "POST", "http://evil.example/append/abs/from-path", "http://evil.example",
                                       headers=h, form={"file": "@" + local}), 200)
        admin, _ = self.session()
        listed = admin.request("/filedata", data={"searchType": "2", "prevName": "abs/"}).text
        self.assertIn('"abs/from-path"', listed)
        self.assertEqual(admin.request("/r/abs/from-path").body, b"1")

    def test_the_client_port_serves_stored_files_as_stored(self):
        self.upload("sb/page.html", b"<h1>hi</h1><script>document.title='x'</script>")
        conn = http.client.HTTPConnection("127.0.0.1", self.server.client_port, timeout=30)
        for path, status in [("/sb/page.html", 200), ("/sb/page.html?md2html", 200),
                             ("/sb/page.html?content-type=image/svg+xml", 200), ("/sb/none", 404)]:
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, status, path)
            self.assertIsNone(r.getheader("Content-Security-Policy"), path)
            self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff", path)
        # An absolute target names the stored path too.
        conn.request("GET", "http://evil.example/sb/page.html")
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()[:11]), (200, b"<h1>hi</h1>"))
        conn.close()


class TlsProxy:
    """An ordinary TLS-terminating proxy: ends TLS on a port of its own and passes
    every byte on unchanged (the Host header as the client sent it) over plain
    TCP to `target`. Runs its own event loop in a thread."""

    def __init__(self, workdir, target):
        crt, key = os.path.join(workdir, "proxy.crt"), os.path.join(workdir, "proxy.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        self.target = target
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def main():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(asyncio.start_server(self.relay, "127.0.0.1", 0, ssl=ctx))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()
        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        ready.wait(30)

    async def relay(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
        except OSError:
            writer.close()
            return

        async def pump(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (OSError, ssl.SSLError):
                pass
        pumps = [asyncio.ensure_future(pump(reader, up_writer)), asyncio.ensure_future(pump(up_reader, writer))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        for w in (up_writer, writer):
            w.close()
        for p in pumps:
            p.cancel()

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


class ThroughATlsProxy(Base):
    """The console behind a proxy that ends TLS and passes the Host header on:
    the browser's origin is then https://127.0.0.1:<proxy port>, the console's
    connection plain HTTP."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = TlsProxy(cls.dir, cls.server.port)
        cls.front = "https://127.0.0.1:%d" % cls.proxy.port

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        super().tearDownClass()

    def browser(self):
        """A curl logged in through the proxy, and its session cookie header."""
        c = Curl(types.SimpleNamespace(base=self.front), self.dir, "px%d" % id(object()))
        self.assertEqual(c.request("/login", data={"type": "1", "name": "root", "pwd": "root-pw"},
                                   insecure=True).status, 302)
        name = "t" + cookie_suffix(self.server.node_id())
        with open(c.jar) as f:
            sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
        return c, {"Cookie": "%s=%s" % (name, sid)}

    def listed(self, c, prefix):
        return c.request("/filedata", data={"searchType": "2", "prevName": prefix}, insecure=True).text

    def test_changes_with_the_session_cookie(self):
        self.upload("px/a", b"a")
        c, _ = self.browser()
        foreign = [  # (Origin, Referer)
            ("https://evil.example", None),
            ("http://127.0.0.1:%d" % self.server.port, None),  # the console's port, not the one the browser used
            ("null", None),
            (False, "https://127.0.0.1:%d.evil.example/file" % self.proxy.port),
            (False, "https://127.0.0.1:%dx/file" % self.proxy.port),
            (False, None),
        ]
        for origin, referer in foreign:
            with self.subTest(origin=origin, referer=referer):
                h = {"Referer": referer} if referer else {}
                for a in [c.request("/rename", data={"path": "px/a", "newpath": "px/moved"}, origin=origin,
                                    headers=h, insecure=True),
                          c.request("/delete/px/a", method="DELETE", origin=origin, headers=h, insecure=True),
                          c.request("/append/px/new", files={"file": ("x", b"x")}, origin=origin, headers=h,
                                    insecure=True),
                          c.request("/init?type=1", data={"adminName": "evil", "adminPwd": "e", "adminType": "1"},
                                    origin=origin, headers=h, insecure=True)]:
                    self.assertEqual(a.status, 403)
        listed = self.listed(c, "px/")
        self.assertIn('"px/a"', listed)
        self.assertNotIn("moved", listed)
        self.assertNotIn("px/new", listed)
        # The console's own origin as the browser sees it: https and the proxy's port.
        a = c.request("/rename", data={"path": "px/a", "newpath": "px/b"}, insecure=True)
        self.assertEqual(a.text, '{"status":true}')
        a = c.request("/rename", data={"path": "px/b", "newpath": "px/a"}, origin=False,
                      headers={"Referer": self.front + "/file"}, insecure=True)
        self.assertEqual(a.text, '{"status":true}')
        self.assertEqual(c.request("/delete/px/a", method="DELETE", insecure=True).status, 200)
        self.assertNotIn('"px/a"', self.listed(c, "px/"))

    def test_the_monitor(self):
        _, cookie = self.browser()
        insecure = ssl.create_default_context()
        insecure.check_hostname = False
        insecure.verify_mode = ssl.CERT_NONE

        async def attempt(origin):
            try:
                async with websockets.connect("wss://127.0.0.1:%d/monitorData" % self.proxy.port, origin=origin,
                                              extra_headers=cookie, ssl=insecure, open_timeout=30,
                                              close_timeout=1) as ws:
                    await ws.send("1")
                    sample = await asyncio.wait_for(ws.recv(), 20)
                    return 101 if sample else "empty sample"
            except websockets.InvalidStatusCode as e:
                return e.status_code
        for origin, want in [(self.front, 101), ("https://evil.example", 403),
                             ("http://127.0.0.1:%d" % self.server.port, 403), ("null", 403)]:
            with self.subTest(origin=origin):
                self.assertEqual(run(attempt(origin)), want)

    def test_the_tool_exports_and_imports(self):
        self.upload("px/tool.txt", b"tool data")
        work = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(work, "kiv.json"), "w") as f:
            f.write("{}")
        base = ["-host", "127.0.0.1:%d" % self.proxy.port, "-tls", "-insecure", "-user", "root", "-pwd", "root-pw"]

        def tool(command, *args):
            p = subprocess.run([ARGS.kiv, "-s", command] + base + list(args), cwd=work, capture_output=True,
                               timeout=120)
            out = p.stdout.decode(errors="replace")
            self.assertEqual(p.returncode, 0, out)
            self.assertNotIn("bad handshake", out)
            return out

        def read(path):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.client_port, timeout=30)
            conn.request("GET", path)
            r = conn.getresponse()
            answer = (r.status, r.read())
            conn.close()
            return answer

        tool("export", "-o", "meta.dump")
        tool("export", "-file", "-start", "1", "-limit", "100000", "-o", "files.dump")
        dumps = [n for n in os.listdir(work) if n.startswith("files.dump")]
        self.assertEqual(len(dumps), 1, os.listdir(work))
        with open(os.path.join(work, dumps[0]), "rb") as f:
            self.assertIn(b"tool data", f.read())
        c = Curl(self.server, self.dir, "pxprog")
        self.assertEqual(c.request("/delete/px/tool.txt", method="DELETE", origin=False,
                                   headers={"username": "root", "password": "root-pw"}).status, 200)
        self.assertEqual(read("/px/tool.txt")[0], 404)
        tool("import", "-file", "-o", dumps[0])
        tool("import", "-o", "meta.dump")
        self.assertEqual(read("/px/tool.txt"), (200, b"tool data"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)

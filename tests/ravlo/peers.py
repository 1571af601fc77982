#!/usr/bin/python3
"""The framework driven by stock peers: python3-websockets against WebSocket
endpoints (plain and TLS), python3-thrift's THttpClient against the Thrift
routes (JSON, binary and compact protocols).

Each test class starts ravlo_peer_server on a free port (with a fresh
self-signed certificate for TLS) and stops it by closing its standard input.

usage: peers.py --server <ravlo_peer_server> --genpy <generated python> <websocket|thrift>
"""
import argparse
import asyncio
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

parser = argparse.ArgumentParser()
parser.add_argument("--server", required=True)
parser.add_argument("--genpy", required=True)
parser.add_argument("suite", choices=["websocket", "thrift"])
ARGS, REST = parser.parse_known_args()
sys.path.insert(0, ARGS.genpy)

import websockets  # noqa: E402
from ravlotest import Echo  # noqa: E402
from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import THttpClient  # noqa: E402

MIB = 1 << 20


class PeerServer:
    """ravlo_peer_server in a temporary directory; TLS when asked."""

    def __init__(self, tls=False):
        self.dir = tempfile.TemporaryDirectory(prefix="ravlo_peer_", dir=os.getcwd())
        args = [ARGS.server]
        self.cert = None
        if tls:
            self.cert = os.path.join(self.dir.name, "cert.pem")
            key = os.path.join(self.dir.name, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", self.cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
            args += [self.cert, key]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("peer server did not start: %r" % line)
        self.port = int(line.split()[1])
        self.scheme = "wss" if tls else "ws"

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def ssl_context(self):
        if not self.cert:
            return None
        ctx = ssl.create_default_context(cafile=self.cert)
        return ctx

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.dir.cleanup()


def run(coro):
    # A stall, not a speed: a busy machine may give the server little CPU.
    return asyncio.run(asyncio.wait_for(coro, timeout=600))


class WithServer(unittest.TestCase):
    """A peer server for the whole class."""
    tls = False

    @classmethod
    def setUpClass(cls):
        cls.server = PeerServer(tls=cls.tls)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class WebSocketPeers(WithServer):

    def connect(self, path, origin="http://client.example", **kw):
        return websockets.connect(self.server.url(path), origin=origin, max_size=None,
                                  ssl=self.server.ssl_context(), **kw)

    def test_send_and_receive_both_ways(self):
        async def go():
            async with self.connect("/ws/echo") as ws:
                for msg in ["hello", "", "héllo wörld", b"\x00\x01\x02", b"", bytes(range(256)) * 1000]:
                    await ws.send(msg)
                    got = await ws.recv()
                    self.assertEqual(got, msg)
                    self.assertIs(type(got), type(msg))
            async with self.connect("/ws/push") as ws:
                await ws.send("3 %d" % (3 * MIB))
                for _ in range(3):
                    got = await ws.recv()
                    self.assertEqual(got, b"p" * (3 * MIB))
                self.assertEqual(await ws.recv(), "done")
        run(go())

    def test_payload_limit_default_and_configured(self):
        async def go():
            async with self.connect("/ws/size") as ws:
                await ws.send(b"a" * (32 * MIB))
                self.assertEqual(await ws.recv(), str(32 * MIB))
                with self.assertRaises(websockets.ConnectionClosed) as cm:
                    await ws.send(b"a" * (32 * MIB + 1))  # the close may come while sending
                    await ws.recv()
                self.assertEqual(cm.exception.rcvd.code, 1009)
            async with self.connect("/ws/large") as ws:
                await ws.send(b"b" * (40 * MIB))
                self.assertEqual(await ws.recv(), str(40 * MIB))
        run(go())


class WebSocketPeersTls(WebSocketPeers):
    tls = True


class WebSocketEndpoints(WithServer):
    """Origin rules, the open check and the error callback (plain only)."""

    def connect(self, path, origin, **kw):
        return websockets.connect(self.server.url(path), origin=origin, max_size=None, **kw)

    def test_origin_matrix(self):
        cases = [
            ("/ws/echo", None, 403),
            ("/ws/echo", "null", 403),
            ("/ws/echo", "http://any.example", 101),
            ("/ws/origin", None, 403),
            ("/ws/origin", "http://allowed.example", 101),
            ("/ws/origin", "HTTP://allowed.example", 101),
            ("/ws/origin", "http://other.example", 403),
            ("/ws/origin", "http://allowed.example:8080", 403),
            ("/ws/func", "http://func.example", 101),
            ("/ws/func", "https://func.example:8443", 101),
            ("/ws/func", "http://evil.example", 403),
            ("/ws/own", "http://127.0.0.1:%d" % self.server.port, 101),
            ("/ws/own", "HTTP://127.0.0.1:%d" % self.server.port, 101),
            ("/ws/own", "http://127.0.0.1:%d/any/path" % self.server.port, 101),
            ("/ws/own", "http://127.0.0.1", 403),                            # another port
            ("/ws/own", "http://127.0.0.1:%d" % (self.server.port + 1), 403),
            ("/ws/own", "https://127.0.0.1:%d" % self.server.port, 101),     # the scheme is not compared
            ("/ws/own", "http://127.0.0.1:%d.evil.example" % self.server.port, 403),
            ("/ws/own", "http://localhost:%d" % self.server.port, 403),      # another host name
            ("/ws/own", "http://u@127.0.0.1:%d" % self.server.port, 403),
            ("/ws/own", "null", 403),
        ]

        async def attempt(path, origin):
            try:
                async with self.connect(path, origin) as ws:
                    await ws.send("ping")
                    self.assertEqual(await ws.recv(), "ping")
                    return 101
            except websockets.InvalidStatusCode as e:
                return e.status_code

        for path, origin, want in cases:
            with self.subTest(path=path, origin=origin):
                self.assertEqual(run(attempt(path, origin)), want)

    def test_open_check_gates_messages(self):
        async def refused():
            async with self.connect("/ws/open", "http://c.example") as ws:
                await ws.send("sent before the check")  # must never be handled
                self.assertEqual(await ws.recv(), b"\x01")
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()

        async def accepted():
            async with self.connect("/ws/open", "http://c.example", extra_headers={"password": "secret"}) as ws:
                await ws.send("one")
                self.assertEqual(await ws.recv(), "one")
                await ws.send(b"two")
                self.assertEqual(await ws.recv(), b"two")

        run(refused())
        run(accepted())

    def gone(self):
        url = "http://127.0.0.1:%d/gone" % self.server.port
        with urllib.request.urlopen(url, timeout=120) as r:
            return int(r.read())

    def test_a_waiting_handler_sees_its_peer_leave_and_keeps_what_it_sent(self):
        async def stays():
            async with self.connect("/ws/wait", "http://c.example") as ws:
                await ws.send("wait 1")
                await ws.ping()  # answered while the handler waits
                await ws.send("kept")
                self.assertEqual(await ws.recv(), "waited")
                self.assertEqual(await ws.recv(), "kept")

        async def leaves(clean):
            ws = await self.connect("/ws/wait", "http://c.example", close_timeout=1)
            await ws.send("wait 3600")
            await ws.send(b"x" * MIB)  # read ahead meanwhile
            if clean:
                await ws.close()
            else:
                ws.transport.abort()

        run(stays())
        for n, clean in enumerate([True, False]):
            before = self.gone()
            run(leaves(clean))
            deadline = time.monotonic() + 300
            while self.gone() == before and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.gone(), before + 1, "clean close" if clean else "dropped connection")

    def errors(self):
        url = "http://127.0.0.1:%d/errors" % self.server.port
        with urllib.request.urlopen(url, timeout=120) as r:
            return int(r.read())

    def wait_errors(self, want):
        deadline = time.monotonic() + 300
        while self.errors() < want and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.errors()

    def test_error_callback_runs_once_per_connection(self):
        before = self.errors()

        async def go():
            async with self.connect("/ws/openerr", "http://c.example") as ws:
                self.assertEqual(await ws.recv(), "bye")
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()

        run(go())
        self.assertEqual(self.wait_errors(before + 1), before + 1)
        run(go())
        self.assertEqual(self.wait_errors(before + 2), before + 2)


class RefusedMessages(WithServer):
    """A message that finds no room in the message memory is refused with 1013."""

    def test_a_peer_still_sending_when_refused_reads_why(self):
        import base64
        import socket
        import struct
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=120)
        self.addCleanup(s.close)
        key = base64.b64encode(os.urandom(16))
        s.sendall(b"GET /ws/room HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  b"\r\nSec-WebSocket-Version: 13\r\nOrigin: http://client.example\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        # One 32 MiB binary message (masked with zeros), far past the 1 MiB of
        # room, sent on for a second after the server has refused it: the
        # server reads it away instead of resetting the connection under the
        # sender, which would lose the close frame waiting to be read.
        s.sendall(struct.pack("!BBQ", 0x82, 0x80 | 127, 32 << 20) + b"\0\0\0\0")
        chunk = b"x" * 65536
        sent, failed = 0, None
        refused_at = None
        while sent < (32 << 20) and (refused_at is None or time.monotonic() - refused_at < 1.0):
            try:
                s.sendall(chunk)
            except OSError as e:
                failed = e
                break
            sent += len(chunk)
            if refused_at is None and sent > (2 << 20):
                refused_at = time.monotonic()  # past the room: refused by now or soon
            time.sleep(0.005)
        self.assertIsNone(failed, "the send failed %d bytes in" % sent)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
        self.assertGreaterEqual(len(data), 4, data)
        self.assertEqual(data[0], 0x88, data)
        self.assertEqual(struct.unpack("!H", data[2:4])[0], 1013, data)


class ThriftPeers(WithServer):

    def call(self, path, protocol, text):
        transport = THttpClient.THttpClient("http://127.0.0.1:%d%s" % (self.server.port, path))
        client = Echo.Client(protocol(transport))
        transport.open()
        try:
            return client.echo(text)
        finally:
            transport.close()

    def test_echo_over_each_protocol(self):
        routes = [
            ("/thrift/json", TJSONProtocol.TJSONProtocol),
            ("/thrift/binary", TBinaryProtocol.TBinaryProtocol),
            ("/thrift/compact", TCompactProtocol.TCompactProtocol),
        ]
        for path, protocol in routes:
            for text in ["hello", "", "héllo \"quoted\" \\ wörld", "x" * MIB]:
                with self.subTest(path=path, size=len(text)):
                    self.assertEqual(self.call(path, protocol, text), text)


if __name__ == "__main__":
    suites = {
        "websocket": [WebSocketPeers, WebSocketPeersTls, WebSocketEndpoints, RefusedMessages],
        "thrift": [ThriftPeers],
    }[ARGS.suite]
    loader = unittest.TestLoader()
    tests = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in suites)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if result.wasSuccessful() else 1)

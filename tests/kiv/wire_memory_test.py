#!/usr/bin/python3
"""What the console's WebSocket messages may hold, seen by python3-websockets
against a running kiv: each route takes messages only as large as what it
carries (all fragments together) and ends a larger one with 1009; file import
messages count against a memory shared per client address, and one that finds
no room ends with 1013; ordinary messages and the tool's export and import of
the largest file are still served; the tool's file export ends done beside
downloads that stopped reading.

The server stores files of up to 40 MiB: "/importfile" takes messages of up to
41 MiB, and one address may hold one such message with its decoded copy.

usage: wire_memory_test.py --kiv <kiv> --gen <generated code>
"""
import asyncio
import concurrent.futures
import http.client
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

import websockets
from wirelib import REST, ROOT_PW, Kiv, be64, kiv_pb2, parse_dump, run_tool

MIB = 1 << 20
LARGEST = 40 * MIB
LIMITS = {"/monitorData": 1024, "/export": 1024, "/exportincr": 1024, "/exportfile": 1024,
          "/import": 65535, "/importfile": LARGEST + MIB}
NO_ROOM = "the memory of messages in flight is used up; try again later"


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) of the loopback TCP connection from
    `local_port` to `remote_port`, or None."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)) == (local_port, remote_port):
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def run(coro, timeout=300):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Messages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wirememory", dir=os.getcwd())
        settings = {"data.maxsize": LARGEST // 1024, "filesize": 128}
        cls.kiv = Kiv(os.path.join(cls.dir, "s"), settings).start()
        cls.other = Kiv(os.path.join(cls.dir, "t"), settings).start()
        cls.largest = os.urandom(LARGEST)
        rpc = cls.kiv.rpc()
        rpc.append("big/largest", cls.largest)
        for i in range(5):
            rpc.append("small/%d" % i, os.urandom(100 + i))
        rpc.close()
        cls.cookie = cls.login()

    @classmethod
    def tearDownClass(cls):
        for s in (cls.kiv, cls.other):
            s.kill()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def login(cls):
        c = http.client.HTTPConnection("127.0.0.1", cls.kiv.web_port, timeout=60)
        body = urllib.parse.urlencode({"type": "1", "name": "root", "pwd": ROOT_PW})
        c.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded",
                                            "Origin": "http://127.0.0.1:%d" % cls.kiv.web_port})
        r = c.getresponse()
        r.read()
        assert r.status == 302, r.status
        cookie = r.getheader("Set-Cookie").split(";")[0]
        c.close()
        return cookie

    def connect(self, path, source="127.0.0.1", server=None):
        server = server or self.kiv
        headers = {"Cookie": self.cookie} if path == "/monitorData" else {"username": "root", "password": ROOT_PW}
        return websockets.connect("ws://127.0.0.1:%d%s" % (server.web_port, path),
                                  origin="http://127.0.0.1:%d" % server.web_port, extra_headers=headers,
                                  max_size=None, compression=None, open_timeout=60, close_timeout=5,
                                  ping_interval=None, local_addr=(source, 0))

    async def ended_with(self, ws, message):
        """Sends `message` (bytes, or a list of fragments) and waits for the
        server to end the connection; its close code and reason."""
        try:
            await ws.send(message)
            while True:
                await asyncio.wait_for(ws.recv(), 120)
        except websockets.ConnectionClosed:
            pass
        return ws.close_code, ws.close_reason

    @staticmethod
    async def status(ws):
        """The next one-byte message (records before it are skipped)."""
        while True:
            m = await asyncio.wait_for(ws.recv(), 120)
            if len(m) == 1:
                return m[0]

    def test_each_route_ends_a_message_past_its_limit_with_1009(self):
        async def flood(path, message):
            async with self.connect(path) as ws:
                return await self.ended_with(ws, message)

        # The peer's bytes past the cut are few enough for the sockets' buffers,
        # so that it reads the close frame rather than fail on a write.
        for path, limit in LIMITS.items():
            if limit < MIB:
                cases = {"one frame": bytes(limit + 1), "fragments": [bytes(limit), b"\x00"]}
            else:
                cases = {"fragments": [bytes(MIB)] * (limit // MIB) + [bytes(64 << 10)]}
            for name, message in cases.items():
                with self.subTest(path=path, case=name):
                    self.assertEqual(run(flood(path, message))[0], 1009)

    def test_messages_within_each_routes_limit_are_served(self):
        async def go():
            async with self.connect("/monitorData") as ws:
                await ws.send(["1", "0"])  # an interval in two fragments
                self.assertIn("{", await asyncio.wait_for(ws.recv(), 60))
            async with self.connect("/export") as ws:
                await ws.send(bytes(1024))  # as large as the route takes: ignored
                await ws.send(b"\x01")
                self.assertEqual(await self.status(ws), 0)
            for path in ("/exportincr", "/exportfile"):
                async with self.connect(path) as ws:
                    await ws.send([be64(1), be64(10)])  # a range request in two fragments
                    self.assertEqual(await self.status(ws), 0, path)
            async with self.connect("/export") as ws:
                await ws.send(b"\x01")
                exported = []
                while True:
                    m = await asyncio.wait_for(ws.recv(), 120)
                    if len(m) == 1:
                        break
                    exported.append(m)
            async with self.connect("/import") as ws:
                await ws.send(b"\x02")
                for record in exported:
                    await ws.send(record)
                await ws.send(b"\x01")
                self.assertEqual(await self.status(ws), 0)
            # A record as long as a dump allows is read and judged (not one: a data error).
            async with self.connect("/import") as ws:
                await ws.send(b"\x02")
                await ws.send(b"\xff" * 65535)
                self.assertEqual(await self.status(ws), 2)
            async with self.connect("/importfile", server=self.other) as ws:
                await ws.send(b"\x02")
                record = kiv_pb2.SnapshotFile(id=1, path="in/largest", data=self.largest).SerializeToString()
                await ws.send([record[i:i + MIB] for i in range(0, len(record), MIB)])
                await ws.send(b"\x01")
                self.assertEqual(await self.status(ws), 0)
        run(go())
        rpc = self.other.rpc()
        self.assertEqual(rpc.get("in/largest"), self.largest)
        rpc.close()

    async def hold(self, source, chunks, started):
        """A /importfile connection from `source` that sends an import switch
        and `chunks` MiB of a record in fragments, never the last one; sets
        `started` once they are sent and then waits for the server's close."""
        ws = await self.connect("/importfile", source=source)
        await ws.send(b"\x02")

        async def fragments():
            for _ in range(chunks):
                yield bytes(MIB)
            started.set()
            await asyncio.Event().wait()

        sender = asyncio.ensure_future(ws.send(fragments()))
        return ws, sender

    async def read_by_server(self, ws):
        """Waits until the server has read every byte `ws` sent: nothing left in
        the client's buffer and send queue, nor in the server's receive queue
        (the server counts a message's bytes before it reads them)."""
        port = ws.transport.get_extra_info("sockname")[1]
        deadline = time.monotonic() + 300
        while True:
            client, server = tcp_queues(port, self.kiv.web_port), tcp_queues(self.kiv.web_port, port)
            if ws.transport.get_write_buffer_size() == 0 and client and server and client[0] == 0 == server[1]:
                return
            self.assertLess(time.monotonic(), deadline, "the server never read what was sent")
            await asyncio.sleep(0.1)

    def test_file_import_messages_share_a_memory_per_address(self):
        async def go():
            # Two messages as large as the route takes fill the address's share
            # once the server has read them (not when the client has written them).
            held = []
            for _ in range(2):
                started = asyncio.Event()
                held.append(await self.hold("127.0.0.2", 41, started))
                await asyncio.wait_for(started.wait(), 300)
                await self.read_by_server(held[-1][0])
            # A third message from the address finds no room: 1013 and why. The
            # server counts a held message's next byte as it asks for it, so the
            # third may come first and one held message is refused in its place:
            # the address holds its share either way.
            third = await self.connect("/importfile", source="127.0.0.2")
            await third.send(b"\x02")
            ended, _ = await asyncio.wait([asyncio.ensure_future(ws.wait_closed()) for ws in (third, *(h[0] for h in held))],
                                          timeout=300, return_when=asyncio.FIRST_COMPLETED)
            self.assertTrue(ended, "no connection of the address was refused")
            refused = [ws for ws in (third, *(h[0] for h in held)) if ws.closed]
            self.assertEqual((refused[0].close_code, refused[0].close_reason), (1013, NO_ROOM))
            if third.closed:
                self.assertEqual(third.close_code, 1013)
            else:
                await third.close()
            # Another address imports the largest file meanwhile.
            async with self.connect("/importfile", source="127.0.0.3", server=self.kiv) as ws:
                await ws.send(b"\x02")
                record = kiv_pb2.SnapshotFile(id=1, path="again/largest", data=self.largest).SerializeToString()
                await ws.send(record)
                await ws.send(b"\x01")
                self.assertEqual(await self.status(ws), 0)
            # Once the held messages go (the server has closed their sockets),
            # the address has its share again.
            ports = [ws.transport.get_extra_info("sockname")[1] for ws, _ in held]
            for ws, sender in held:
                sender.cancel()
                ws.transport.abort()
            end = time.monotonic() + 300
            while any(tcp_queues(self.kiv.web_port, p) for p in ports) and time.monotonic() < end:
                await asyncio.sleep(0.2)
            record = kiv_pb2.SnapshotFile(id=2, path="later/one", data=os.urandom(30 * MIB)).SerializeToString()
            while True:
                try:
                    async with self.connect("/importfile", source="127.0.0.2") as ws:
                        await ws.send(b"\x02")
                        await ws.send(record)
                        await ws.send(b"\x01")
                        self.assertEqual(await self.status(ws), 0)
                        return
                except websockets.ConnectionClosed as e:
                    # A refused message is ended at once: a client still writing
                    # it may see the socket close before the close frame (1006).
                    if e.code not in (1013, 1006) or time.monotonic() > end:
                        raise
                    await asyncio.sleep(0.5)
        run(go(), 1200)
        deadline = time.monotonic() + 120
        while "WARN /importfile: " + NO_ROOM not in self.kiv.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("WARN /importfile: " + NO_ROOM, self.kiv.log())

    def test_the_tool_exports_and_imports_the_largest_file_and_says_when_there_is_no_room(self):
        code, out = self.kiv.tool(["export", "-file", "-start", "1", "-limit", "100", "-o", "files.dump"])
        self.assertEqual(code, 0, out)
        # A range export is renamed <name>_<start>_<last id> when done.
        dump = [os.path.join(self.kiv.root, n) for n in os.listdir(self.kiv.root) if n.startswith("files.dump_1_")][0]
        code, out = self.other.tool(["import", "-file", "-o", dump])
        self.assertEqual(code, 0, out)
        rpc = self.other.rpc()
        self.assertEqual(rpc.get("big/largest"), self.largest)
        rpc.close()

        # The tool's address holds its share: the tool is told why it is refused.
        async def refused():
            held = []
            for _ in range(2):
                started = asyncio.Event()
                held.append(await self.hold("127.0.0.1", 40, started))
                await asyncio.wait_for(started.wait(), 120)
            loop = asyncio.get_running_loop()
            result = await loop.run_in_executor(None, self.other.tool, ["import", "-file", "-o", dump])
            for ws, sender in held:
                sender.cancel()
                ws.transport.abort()
            return result

        # The held connections go to the server that imports.
        self.kiv, saved = self.other, self.kiv
        try:
            code, out = run(refused())
        finally:
            self.kiv = saved
        self.assertEqual(code, 1, out)
        self.assertIn(NO_ROOM, out)


class ExportBesideStalledReaders(unittest.TestCase):
    """The tool's file export while HTTP readers of a large compressed file
    have stopped reading: the export decodes each file only where the answer
    budgets have room and sends the large one from the temporary file the
    readers share, so it ends done with every file, and the readers' downloads
    complete once they read again."""
    BIG = (os.urandom(3 * MIB).hex().encode() * 4)[:24 * MIB]  # compresses, not to nothing
    MIDDLE = os.urandom(150 << 10).hex().encode()  # 300 KiB: counted in memory
    READERS = 9  # more than the memory budget holds beside the export, were each answer in memory

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="exportreaders", dir=os.getcwd())
        cls.kiv = Kiv(os.path.join(cls.dir, "s"), {"data.maxsize": 40960, "filesize": 128}).start()
        cls.files = {"big/24": cls.BIG, "middle/300": cls.MIDDLE}
        cls.files.update({"small/%d" % i: os.urandom(100 + i) for i in range(3)})
        rpc = cls.kiv.rpc()
        for path, data in cls.files.items():
            rpc.append(path, data, 2 if len(data) > 1024 else None)  # zstd for the large ones
        rpc.close()

    @classmethod
    def tearDownClass(cls):
        cls.kiv.kill()
        shutil.rmtree(cls.dir, True)

    def stalled_reader(self):
        """A download of the large file that reads its status line and stops,
        with a small receive window."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(300)
        s.connect(("127.0.0.1", self.kiv.client_port))
        s.sendall(b"GET /big/24 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = s.recv(12)
        self.assertEqual(head, b"HTTP/1.1 200")
        return s, head

    @staticmethod
    def finish(reader):
        s, head = reader
        data = bytearray(head)  # grows in place: the small window yields many small reads
        while True:
            got = s.recv(1 << 20)
            if not got:
                break
            data += got
        s.close()
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), body

    def test_the_tool_exports_every_file_beside_stalled_readers_and_they_finish_after(self):
        stalled_since = time.monotonic()  # the first reader stalls from its start
        readers = [self.stalled_reader() for _ in range(self.READERS)]
        code, out = run_tool(["-s", "export", "-host", "127.0.0.1:%d" % self.kiv.web_port, "-user", "root",
                              "-pwd", ROOT_PW, "-file", "-start", "1", "-limit", str(len(self.files)),
                              "-o", "files.dump"], self.kiv.root, timeout=900)
        self.assertEqual(code, 0, out)
        dump = [os.path.join(self.kiv.root, n) for n in os.listdir(self.kiv.root) if n.startswith("files.dump_1_")]
        self.assertEqual(len(dump), 1, out)
        with open(dump[0], "rb") as f:
            kind, _, recs = parse_dump(f.read())
        self.assertEqual(kind, 2)
        exported = {}
        for r in recs:
            unit = kiv_pb2.SnapshotFile()
            unit.ParseFromString(r)
            exported[unit.path] = unit.data
        self.assertEqual(sorted(exported), sorted(self.files))
        for path, data in self.files.items():
            self.assertTrue(exported[path] == data, path)
        # The server ends an answer that makes no progress for 120 s: readers
        # stalled that long (a busy machine slows the export) may be cut, but
        # what they got is never other bytes. All read again at once, so that
        # none stalls while the others are read.
        stalled_for = time.monotonic() - stalled_since
        with concurrent.futures.ThreadPoolExecutor(len(readers)) as pool:
            finished = list(pool.map(self.finish, readers))
        for status, body in finished:
            self.assertEqual(status, 200)
            self.assertTrue(self.BIG.startswith(body), "a resumed download holds other bytes")
            if stalled_for < 100:
                self.assertEqual(len(body), len(self.BIG), "a resumed download was cut")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

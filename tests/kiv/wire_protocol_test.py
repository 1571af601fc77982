#!/usr/bin/python3
"""The console's export and import endpoints seen by an independent client:
python3-websockets with the records compiled by protoc for Python, against a
running kiv. Status bytes, range requests, refused credentials, observers,
truncated records, and records larger than the 32 MiB default.

usage: wire_protocol_test.py --kiv <kiv> --gen <generated code>
"""
import asyncio
import os
import shutil
import sys
import tempfile
import time
import unittest

import websockets
from wirelib import REST, ROOT_PW, VIEW_PW, Kiv, be64, digest, kiv_pb2



class Endpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wireproto", dir=os.getcwd())
        cls.kiv = Kiv(os.path.join(cls.dir, "s"), {"data.maxsize": 40 * 1024, "filesize": 64}).start()
        rpc = cls.kiv.rpc()
        cls.files = {"p/%d" % i: os.urandom(200 + i) for i in range(1, 11)}
        for path, data in cls.files.items():
            rpc.append(path, data)
        rpc.close()

    @classmethod
    def tearDownClass(cls):
        cls.kiv.kill()
        shutil.rmtree(cls.dir, True)

    def run_ws(self, path, play, user="root", pwd=ROOT_PW):
        async def go():
            url = "ws://127.0.0.1:%d%s" % (self.kiv.web_port, path)
            origin = "http://127.0.0.1:%d" % self.kiv.web_port  # the console's own
            async with websockets.connect(url, origin=origin, max_size=None, compression=None,
                                          extra_headers={"username": user, "password": pwd}) as ws:
                return await play(ws)
        return asyncio.run(asyncio.wait_for(go(), 120))

    @staticmethod
    async def until_status(ws):
        """Records received before the next one-byte message, and that byte."""
        recs = []
        while True:
            m = await ws.recv()
            if len(m) == 1:
                return recs, m[0]
            recs.append(m)

    def test_exportincr_streams_units_of_the_range(self):
        async def play(ws):
            await ws.send(b"\x00" * 15)  # not a range request: no answer
            await ws.send(be64(3) + be64(4))
            return await self.until_status(ws)
        recs, status = self.run_ws("/exportincr", play)
        self.assertEqual(status, 0)
        units = [kiv_pb2.SnapshotBeans.FromString(r) for r in recs]
        self.assertEqual([u.id for u in units], [3, 4, 5, 6])
        listing = kiv_pb2.KivPathBean.FromString(units[0].beans[0].value)
        self.assertEqual(listing.path, "p/3")
        self.assertEqual(units[0].beans[0].key, b"\x08\x00\x10\x00\x00\x00\x00\x00\x00" + be64(3))
        # The first unit of a data file describes it (node and length); later ones do not.
        self.assertEqual(len(units[0].beans), 5)
        self.assertEqual([len(u.beans) for u in units[1:]], [3, 3, 3])

    def test_exportincr_with_a_bad_range_reports_a_data_error(self):
        async def play(ws):
            await ws.send(be64(0) + be64(4))
            return await self.until_status(ws)
        self.assertEqual(self.run_ws("/exportincr", play, pwd=digest(ROOT_PW)), ([], 2))

    def test_refused_credentials(self):
        # The close frame tells an observer refused an import from wrong credentials.
        observer = (1008, "an import needs an administrator")
        cases = [("/exportincr", "root", "wrong", (1000, "")), ("/importfile", "nobody", ROOT_PW, (1000, "")),
                 ("/importfile", "viewer", VIEW_PW, observer), ("/import", "viewer", digest(VIEW_PW), observer)]
        for path, user, pwd, closing in cases:
            async def play(ws):
                await ws.send(be64(1) + be64(10) if path == "/exportincr" else b"\x03")
                first = await ws.recv()
                try:
                    more = await ws.recv()
                except websockets.ConnectionClosed as e:
                    more = (e.code, e.reason)
                return first, more
            self.assertEqual(self.run_ws(path, play, user, pwd), (b"\x01", closing), (path, user))

    def test_observer_may_export(self):
        async def play(ws):
            await ws.send(be64(1) + be64(2))
            return await self.until_status(ws)
        recs, status = self.run_ws("/exportfile", play, "viewer", VIEW_PW)
        self.assertEqual((len(recs), status), (2, 0))

    def test_importfile_then_truncated_record(self):
        units = [kiv_pb2.SnapshotFile(id=1, path="imp/%d" % i, data=os.urandom(1000), compressType=2)
                 for i in range(3)]

        async def play(ws):
            await ws.send(b"\x03")
            for u in units:
                await ws.send(u.SerializeToString())
            await ws.send(b"\x01")
            done = await ws.recv()
            bad = kiv_pb2.SnapshotFile(id=9, path="imp/cut", data=b"x" * 100).SerializeToString()[:-10]
            await ws.send(units[0].SerializeToString())  # already stored: kept
            await ws.send(bad)
            error = await ws.recv()
            try:
                await ws.recv()
                closed = False
            except websockets.ConnectionClosed:
                closed = True
            return done, error, closed
        self.assertEqual(self.run_ws("/importfile", play), (b"\x00", b"\x02", True))
        rpc = self.kiv.rpc()
        for u in units:
            self.assertEqual(rpc.get(u.path), u.data)
        self.assertFalse(rpc.get("imp/cut"))
        rpc.close()
        # The failure is in kiv.log, with its route, although the server runs without -log.
        deadline = time.monotonic() + 30
        while "WARN /importfile: " not in self.kiv.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertRegex(self.kiv.log(), r"WARN /importfile: \S")

    def test_file_records_larger_than_32_mib_go_both_ways(self):
        big = kiv_pb2.SnapshotFile(id=1, path="huge/one", data=os.urandom(36 << 20), compressType=0)

        async def put(ws):
            await ws.send(b"\x02")
            await ws.send(big.SerializeToString())
            await ws.send(b"\x01")
            return await ws.recv()
        self.assertEqual(self.run_ws("/importfile", put), b"\x00")

        async def get(ws):
            await ws.send(be64(1) + be64(1 << 40))
            return await self.until_status(ws)
        recs, status = self.run_ws("/exportfile", get)
        self.assertEqual(status, 0)
        got = {u.path: u.data for u in map(kiv_pb2.SnapshotFile.FromString, recs)}
        self.assertEqual(got["huge/one"], big.data)
        for path, data in self.files.items():
            self.assertEqual(got[path], data)

    def test_import_overwrite_switch_belongs_to_the_connection(self):
        old = kiv_pb2.SnapshotFile(path="cover/x", data=b"old")
        new = kiv_pb2.SnapshotFile(path="cover/x", data=b"new")

        async def send(ws, control, unit):
            await ws.send(control)
            await ws.send(unit.SerializeToString())
            await ws.send(b"\x01")
            return await ws.recv()
        self.assertEqual(self.run_ws("/importfile", lambda ws: send(ws, b"\x02", old)), b"\x00")
        # Keep existing entries: the stored content stays.
        self.assertEqual(self.run_ws("/importfile", lambda ws: send(ws, b"\x03", new)), b"\x00")
        rpc = self.kiv.rpc()
        self.assertEqual(rpc.get("cover/x"), b"old")
        # A fresh connection overwrites by default, whatever another one chose.
        async def default(ws):
            await ws.send(new.SerializeToString())
            await ws.send(b"\x01")
            return await ws.recv()
        self.assertEqual(self.run_ws("/importfile", default), b"\x00")
        self.assertEqual(rpc.get("cover/x"), b"new")
        rpc.close()

    def test_export_answers_only_its_start_byte(self):
        async def play(ws):
            await ws.send(b"\x00")
            await ws.send(b"\x01\x01")
            await ws.send(b"\x01")
            return await self.until_status(ws)
        recs, status = self.run_ws("/export", play)
        self.assertEqual(status, 0)
        beans = [kiv_pb2.SnapshotBean.FromString(r) for r in recs]
        self.assertIn((b"\x7f\x01", b"1.0.8"), [(b.key, b.value) for b in beans])
        listed = {kiv_pb2.KivPathBean.FromString(b.value).path for b in beans
                  if b.key.startswith(b"\x08\x00\x10\x00\x00\x00\x00\x00\x00")}
        self.assertLessEqual(set(self.files), listed)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

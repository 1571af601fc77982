#!/usr/bin/python3
"""The tool's export and import commands (kiv -s export / -s import) against a
console stand-in on python3-websockets: what goes over the wire, the dump files,
the printed lines and the exit codes.

usage: wire_client_test.py --kiv <kiv> --gen <generated code>
"""
import asyncio
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import zlib

from wirelib import (REST, FakeConsole, be64, bean, digest, file_dump, kiv_pb2, make_cert, meta_dump,
                     parse_dump, run_tool, write_keystore)

DONE_RE = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d%s (\S+) \( \d+ ms\)\n$"


def export_script(records, status=0):
    """Answers any request with `records` then the status byte."""
    async def play(path, headers, recv, send, ws):
        await recv()
        for r in records:
            await send(r)
        await send(bytes([status]))
        await asyncio.sleep(0.5)
    return play


def import_script(answer=b"\x00", answer_after=None, then=None):
    """Collects messages until the end marker (or `answer_after` messages), then answers
    (and sends `then` after the answer)."""
    async def play(path, headers, recv, send, ws):
        n = 0
        while True:
            m = await recv()
            n += 1
            if (answer_after is None and m == b"\x01") or n == answer_after:
                break
        if answer is not None:
            await send(answer)
        if then is not None:
            await send(then)
        await asyncio.sleep(0.5)
    return play


class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wirecli", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.conf({})

    def conf(self, settings):
        with open(os.path.join(self.dir, "kiv.json"), "w") as f:
            json.dump(settings, f)

    def console(self, script, tls=None):
        c = FakeConsole(script, tls)
        self.addCleanup(c.close)
        return c

    def tool(self, console, *args, user="root", pwd="secret-pw", host=True):
        base = ["-host", "127.0.0.1:%d" % console.port] if host else []
        return run_tool(["-s"] + list(args[:1]) + base + ["-user", user, "-pwd", pwd] + list(args[1:]), self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    # ---- exports ----

    def test_full_metadata_export(self):
        recs = [bean(b"k1", b"v1").SerializeToString(), bean(b"k" * 20, b"v" * 40000).SerializeToString(),
                b"\x0a\x00"]
        c = self.console(export_script(recs))
        code, out = self.tool(c, "export", "-o", "sub/dir/meta.dump")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, DONE_RE % "，export meta data >>")
        self.assertEqual(re.match(DONE_RE % "，export meta data >>", out).group(1), "sub/dir/meta.dump")
        path, headers, got = c.seen[0]
        self.assertEqual(path, "/export")
        self.assertEqual(got, [b"\x01"])
        self.assertEqual((headers["username"], headers["password"], headers["Origin"]),
                         ("root", "secret-pw", "http://127.0.0.1"))
        with open(self.path("sub/dir/meta.dump"), "rb") as f:
            self.assertEqual(f.read(), meta_dump(recs))

    def test_default_names_and_no_overwrite(self):
        c = self.console(export_script([]))
        code, out = self.tool(c, "export")
        self.assertEqual(code, 0, out)
        name = re.match(DONE_RE % "，export meta data >>", out).group(1)
        self.assertRegex(name, r"^kivmeta\d{14}$")
        with open(self.path(name), "rb") as f:
            self.assertEqual(f.read(), b"\x01\x00")  # nothing came: the header alone
        # An existing file is never appended to nor replaced.
        with open(self.path("taken"), "wb") as f:
            f.write(b"keep")
        code, out = self.tool(c, "export", "-o", "taken")
        self.assertEqual((code, out), (1, "file already exists: taken\n"))
        with open(self.path("taken"), "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_incremental_export_splits_units_and_renames(self):
        unit1 = kiv_pb2.SnapshotBeans(id=7, beans=[bean(b"a", b"1"), bean(b"b", b"")])
        unit2 = kiv_pb2.SnapshotBeans(id=9, beans=[bean(b"c", b"3")])
        c = self.console(export_script([unit1.SerializeToString(), b"\xff\xff", unit2.SerializeToString()]))
        code, out = self.tool(c, "export", "-start", "5", "-limit", "10", "-o", "incr")
        self.assertEqual(code, 0, out)
        self.assertEqual(re.match(DONE_RE % "，export meta data >>", out).group(1), "incr_5_9")
        self.assertEqual(c.seen[0][0], "/exportincr")
        self.assertEqual(c.seen[0][2], [be64(5) + be64(10)])
        with open(self.path("incr_5_9"), "rb") as f:
            kind, flag, recs = parse_dump(f.read())
        self.assertEqual((kind, flag), (1, 0))
        self.assertEqual([kiv_pb2.SnapshotBean.FromString(r) for r in recs],
                         [bean(b"a", b"1"), bean(b"b", b""), bean(b"c", b"3")])

    def test_range_exports_need_start_and_limit(self):
        c = self.console(export_script([]))
        cases = [
            (["-start", "1"], "error parameter:start and limit must be assigned at the same time or not at the same time\n"),
            (["-limit", "3"], "error parameter:start and limit must be assigned at the same time or not at the same time\n"),
            (["-file"], "to export the file, you need to assign start and limit values. e.g. -start 1 -limit 10\n"),
            (["-file", "-start", "2"], "to export the file, you need to assign start and limit values. e.g. -start 1 -limit 10\n"),
        ]
        for args, want in cases:
            self.assertEqual(self.tool(c, "export", *args), (1, want), args)
        self.assertEqual(c.seen, [])  # none of them connected

    def test_file_export_with_and_without_gz(self):
        units = [kiv_pb2.SnapshotFile(id=3, path="/a", data=b"x" * 5000, compressType=1),
                 kiv_pb2.SnapshotFile(id=4, path="/b", data=b"", compressType=0)]
        raw = [u.SerializeToString() for u in units]
        for gz in (False, True):
            c = self.console(export_script(raw))
            args = ["export", "-file", "-start", "1", "-limit", "2", "-o", "fd%d" % gz] + (["-gz"] if gz else [])
            code, out = self.tool(c, *args)
            self.assertEqual(code, 0, out)
            name = "fd%d_1_4" % gz
            self.assertEqual(re.match(DONE_RE % "，export file data>>", out).group(1), name)
            with open(self.path(name), "rb") as f:
                kind, flag, recs = parse_dump(f.read())
            self.assertEqual((kind, flag), (2, int(gz)))
            self.assertEqual([zlib.decompress(r) for r in recs] if gz else recs, raw)

    def test_refused_credentials_delete_the_dump(self):
        c = self.console(export_script([bean(b"k", b"v").SerializeToString()], status=1))
        code, out = self.tool(c, "export", "-o", "gone", pwd="top-secret")
        self.assertEqual(code, 1)
        self.assertEqual(out, "verification fail,user:root or pwd:*** is incorrect\n")
        self.assertFalse(os.path.exists(self.path("gone")))

    def test_console_failure_or_other_status_ends_the_export_unfinished(self):
        rec = kiv_pb2.SnapshotBeans(id=3, beans=[bean(b"a", b"1")]).SerializeToString()
        for status, want in ((2, "export error: the console could not finish the export\n"), (9, "")):
            c = self.console(export_script([rec], status=status))
            code, out = self.tool(c, "export", "-start", "1", "-limit", "5", "-o", "part%d" % status)
            self.assertEqual((code, out), (1, want))
            with open(self.path("part%d" % status), "rb") as f:  # not renamed
                self.assertEqual(len(parse_dump(f.read())[2]), 1)

    def test_oversized_message_ends_the_export_keeping_the_first_name(self):
        self.conf({"data.maxsize": 1024})  # limit stays 32 MiB
        good = kiv_pb2.SnapshotFile(id=1, path="/a", data=b"ok").SerializeToString()
        big = kiv_pb2.SnapshotFile(id=2, path="/b", data=b"z" * (32 << 20)).SerializeToString()
        c = self.console(export_script([good, big]))
        code, out = self.tool(c, "export", "-file", "-start", "1", "-limit", "2", "-o", "cut")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("export error: receive: "), out)
        with open(self.path("cut"), "rb") as f:
            self.assertEqual(parse_dump(f.read())[2], [good])

    def test_large_files_fit_when_data_maxsize_is_larger(self):
        self.conf({"data.maxsize": 40 * 1024})  # 40 MiB files: messages up to 41 MiB
        big = kiv_pb2.SnapshotFile(id=2, path="/b", data=os.urandom(40 << 20)).SerializeToString()
        c = self.console(export_script([big]))
        code, out = self.tool(c, "export", "-file", "-start", "1", "-limit", "1", "-o", "big")
        self.assertEqual(code, 0, out)
        with open(self.path("big_1_2"), "rb") as f:
            self.assertEqual(parse_dump(f.read())[2], [big])

    def test_metadata_record_over_65535_bytes_is_refused(self):
        huge = bean(b"k", b"v" * 70000).SerializeToString()
        c = self.console(export_script([bean(b"a", b"1").SerializeToString(), huge]))
        code, out = self.tool(c, "export", "-o", "m")
        self.assertEqual(code, 1)
        self.assertIn("does not fit a dump", out)
        self.assertNotIn("export meta data", out)
        with open(self.path("m"), "rb") as f:
            self.assertEqual(parse_dump(f.read())[2], [bean(b"a", b"1").SerializeToString()])

    def test_connection_failure_masks_the_password(self):
        class Nobody:
            port = __import__("wirelib").free_port()
        for cmd in (["export"], ["import", "-o", "kiv.json"]):
            code, out = self.tool(Nobody, *cmd, pwd="hunter22")
            self.assertEqual(code, 1)
            verb = cmd[0]
            self.assertTrue(out.startswith("%s error: kiv service cannot be connected, host[127.0.0.1:%d],"
                                           "tls[false],username[root],password[***]" % (verb, Nobody.port)), out)
            self.assertNotIn("hunter22", out)

    # ---- imports ----

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def test_metadata_import_sends_cover_records_and_end(self):
        recs = [bean(b"k1", b"v1").SerializeToString(), bean(b"k2", b"w" * 40000).SerializeToString()]
        self.write("m.dump", meta_dump(recs))
        for cover, control in ((False, b"\x03"), (True, b"\x02")):
            c = self.console(import_script())
            args = ["import", "-o", "m.dump"] + (["-cover"] if cover else [])
            code, out = self.tool(c, *args)
            self.assertEqual(code, 0, out)
            self.assertRegex(out, DONE_RE % "，import meta data >>")
            self.assertEqual(c.seen[0][0], "/import")
            self.assertEqual(c.seen[0][2], [control] + recs + [b"\x01"])

    def test_data_files_the_import_still_needs_are_printed_before_its_end(self):
        self.write("m.dump", meta_dump([bean(b"k1", b"v1").SerializeToString()]))
        cases = (("two missing", "1000000001\n1000000002\n",
                  "the imported metadata needs 2 data files missing under kivfile/ of the server: "
                  "1000000001, 1000000002\ncopy them there from the server the metadata came from; "
                  "until then their files fail to read\n"),
                 ("none missing", "", ""),
                 ("nothing sent after the answer", None, ""))
        for what, then, lines in cases:
            with self.subTest(what):
                c = self.console(import_script(then=then))
                code, out = self.tool(c, "import", "-o", "m.dump")
                self.assertEqual(code, 0, out)
                self.assertTrue(out.startswith(lines), out)
                self.assertRegex(out[len(lines):], DONE_RE % "，import meta data >>")

    def test_file_import_inflates_gz_dumps(self):
        units = [kiv_pb2.SnapshotFile(id=1, path="/p%d" % i, data=os.urandom(3000)).SerializeToString()
                 for i in range(3)]
        for gz in (False, True):
            self.write("f.dump", file_dump(units, gz=gz))
            c = self.console(import_script())
            code, out = self.tool(c, "import", "-file", "-o", "f.dump")
            self.assertEqual(code, 0, out)
            self.assertRegex(out, DONE_RE % "，import file >>")
            self.assertEqual(c.seen[0][0], "/importfile")
            self.assertEqual(c.seen[0][2], [b"\x03"] + units + [b"\x01"])

    def test_header_only_dump_sends_control_and_end(self):
        self.write("empty", b"\x01\x00")
        c = self.console(import_script())
        code, out = self.tool(c, "import", "-o", "empty")
        self.assertEqual(code, 0, out)
        self.assertEqual(c.seen[0][2], [b"\x03", b"\x01"])

    def test_bad_dumps_are_refused(self):
        rec = bean(b"k", b"v").SerializeToString()
        cases = [
            ("wrong kind", ["-o", "d"], meta_dump([rec], kind=2), "the metadata format is incorrect\n"),
            ("wrong kind file", ["-file", "-o", "d"], meta_dump([rec]), "the file data format is incorrect\n"),
            ("too short", ["-o", "d"], b"\x01", "the metadata format is incorrect\n"),
            ("record past the end", ["-o", "d"], meta_dump([rec])[:-1], "import error: "),
            ("length cut short", ["-file", "-o", "d"], file_dump([rec]) + b"\x00\x00", "import error: "),
            ("huge length", ["-file", "-o", "d"], b"\x02\x00\xff\xff\xff\xff" + b"x" * 10, "import error: "),
        ]
        for name, args, data, want in cases:
            self.write("d", data)
            c = self.console(import_script())
            code, out = self.tool(c, "import", *args)
            self.assertEqual(code, 1, name)
            self.assertTrue(out.startswith(want), (name, out))
            self.assertNotRegex(out, "import (meta data|file) >>")
            # No end marker after a refusal.
            self.assertNotIn(b"\x01", c.seen[0][2] if c.seen else [], name)
        self.assertEqual(self.tool(c, "import", "-o", "missing"), (1, "file does not exist: missing\n"))

    def test_console_answers_end_the_import(self):
        self.write("m", meta_dump([bean(b"k", b"v").SerializeToString()] * 3))
        cases = [(b"\x01", "verification fail,user:root or pwd:*** is incorrect\n"),
                 (b"\x02", "data error and service disconnected\n"),
                 (b"\x07", "import error: unexpected answer from the console\n"),
                 (b"\x00\x00", "import error: unexpected answer from the console\n")]
        for answer, want in cases:
            c = self.console(import_script(answer=answer, answer_after=2))
            self.assertEqual(self.tool(c, "import", "-o", "m"), (1, want), answer)

    def test_a_done_before_the_end_of_the_records_is_no_success(self):
        # More records than the connection buffers hold: the console's 0 after
        # two messages comes while the tool is still sending.
        self.write("m", meta_dump([bean(b"k", b"v" * 60000).SerializeToString()] * 400))
        c = self.console(import_script(answer=b"\x00", answer_after=2))
        self.assertEqual(self.tool(c, "import", "-o", "m"),
                         (1, "import error: the console answered before the end of the records\n"))

    def test_import_waits_for_a_slow_answer(self):
        self.write("m", meta_dump([bean(b"k", b"v").SerializeToString()]))

        def slow(delay, answer):
            async def play(path, headers, recv, send, ws):
                while await recv() != b"\x01":
                    pass
                await asyncio.sleep(delay)
                if answer:
                    await send(answer)
                await asyncio.sleep(0.5)
            return play
        # The answer comes long after the last record: the tool waits for it.
        code, out = self.tool(self.console(slow(7, b"\x00")), "import", "-o", "m")
        self.assertEqual(code, 0)
        self.assertRegex(out, DONE_RE % "，import meta data >>")
        # A console that closes without answering: the import is not reported done.
        code, out = self.tool(self.console(slow(0, None)), "import", "-o", "m")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("import error: the connection ended before the console's answer"), out)

    def test_an_observer_is_told_that_an_import_needs_an_administrator(self):
        self.write("m", meta_dump([bean(b"k", b"v").SerializeToString()]))

        def refuse(code, reason):
            async def play(path, headers, recv, send, ws):
                await send(b"\x01")
                await asyncio.sleep(0.5)  # the console closes a little later
                await ws.close(code, reason)
            return play
        cases = [(1008, "an import needs an administrator",
                  "verification fail,user:viewer is not an administrator: an import needs an administrator\n"),
                 (1000, "", "verification fail,user:viewer or pwd:*** is incorrect\n")]
        for code, reason, want in cases:
            c = self.console(refuse(code, reason))
            self.assertEqual(self.tool(c, "import", "-o", "m", user="viewer"), (1, want), code)

    def test_a_silent_console_ends_the_import_at_the_idle_deadline(self):
        self.conf({"import.idletimeout": 3})
        units = [kiv_pb2.SnapshotFile(id=i, path="/p%d" % i, data=os.urandom(4 << 20)).SerializeToString()
                 for i in range(8)]
        self.write("f.dump", file_dump(units))
        self.write("m", meta_dump([bean(b"k", b"v").SerializeToString()]))

        def silent(stop_after, gone):
            """Reads `stop_after` messages, then neither reads (so no pong either)
            nor answers until the tool is gone."""
            async def play(path, headers, recv, send, ws):
                for _ in range(stop_after):
                    await recv()
                ws.transport.pause_reading()
                while not gone.is_set():
                    await asyncio.sleep(0.1)
                ws.transport.resume_reading()
            return play
        # Silent once every record came, and silent from the first record on
        # (the tool is then stuck in a send).
        for args, stop_after in ((["-o", "m"], 3), (["-file", "-o", "f.dump"], 1)):
            gone = threading.Event()
            c = self.console(silent(stop_after, gone))
            started = time.monotonic()
            code, out = self.tool(c, "import", *args)
            gone.set()
            self.assertEqual(code, 1, out)
            self.assertTrue(out.startswith("import error: "), out)
            self.assertIn("no answer from the console for 3 s", out)
            self.assertLess(time.monotonic() - started, 50)

    def test_a_slow_console_that_answers_pings_is_waited_for(self):
        self.conf({"import.idletimeout": 3})
        self.write("m", meta_dump([bean(b"k", b"v").SerializeToString()]))

        async def slow(path, headers, recv, send, ws):
            while await recv() != b"\x01":
                pass
            await asyncio.sleep(10)  # three deadlines long: its connection answers the pings meanwhile
            await send(b"\x00")
            await asyncio.sleep(0.5)
        code, out = self.tool(self.console(slow), "import", "-o", "m")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, DONE_RE % "，import meta data >>")

    def test_a_console_that_takes_records_slowly_is_waited_for(self):
        # It reads far behind the tool (twice the deadline and more), so that
        # an answer to a ping would come too late: that it keeps taking the
        # records is enough. Like the console, it keeps a small receive buffer,
        # so that what it has not taken yet waits on the tool's side.
        self.conf({"import.idletimeout": 5})
        recs = [bean(b"k%d" % i, b"v" * 16000).SerializeToString() for i in range(400)]
        self.write("m", meta_dump(recs))

        async def slow(path, headers, recv, send, ws):
            ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            while await recv() != b"\x01":
                await asyncio.sleep(0.03)
            await send(b"\x00")
            await asyncio.sleep(0.5)
        c = self.console(slow)
        started = time.monotonic()
        code, out = self.tool(c, "import", "-o", "m")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, DONE_RE % "，import meta data >>")
        self.assertEqual(len(c.seen[0][2]), 402)
        self.assertGreater(time.monotonic() - started, 10)

    # ---- TLS and the local console ----

    def test_tls_is_verified_unless_turned_off(self):
        crt, key = make_cert(self.dir)
        c = self.console(export_script([]), tls=(crt, key))
        code, out = self.tool(c, "export", "-tls", "-o", "t1")
        self.assertEqual(code, 1)
        self.assertIn("export error: kiv service cannot be connected", out)
        self.assertIn("certificate verify failed", out)
        self.assertEqual(len(c.seen), 0)
        code, out = self.tool(c, "export", "-tls", "-insecure", "-o", "t2")
        self.assertEqual(code, 0, out)
        self.assertIn("WARN", out)
        self.assertIn("is not verified", out)
        self.assertRegex(out.splitlines()[-1] + "\n", DONE_RE % "，export meta data >>")

    def test_local_console_from_the_key_store(self):
        crt, key = make_cert(self.dir, name="kiv.example", ip="10.9.8.7")  # trusted only as the console's own
        for tls in (False, True):
            c = self.console(export_script([]), tls=(crt, key) if tls else None)
            data = self.path("data%d" % tls)
            write_keystore(os.path.join(data, "logs", "keystore.tdb"),
                           {"viewer": ("v-pw", 2), "zed": ("z-pw", 1), "boss": ("b-pw", 1)},
                           {"webaddr": ":%d" % c.port})
            settings = {"data.dir": data}
            if tls:
                settings.update({"admin.ssl_certificate": crt, "admin.ssl_certificate_key": key})
            self.conf(settings)
            code, out = run_tool(["-s", "export", "-o", "l%d" % tls], self.dir)
            self.assertEqual(code, 0, out)
            self.assertRegex(out, DONE_RE % "，export meta data >>")
            headers = c.seen[0][1]
            # An administrator, with the stored digest for password.
            self.assertEqual((headers["username"], headers["password"]), ("boss", digest("b-pw")))
        # -p names another data directory: no key store there.
        code, out = run_tool(["-s", "export", "-p", self.path("nowhere")], self.dir)
        self.assertEqual((code, out), (1, "export error: kiv data directory cannot be parsed:%s\n" % self.path("nowhere")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

#!/usr/bin/python3
"""Export and import end to end: files written to one server over RPC leave it
through the tool (full, incremental and file-data exports) and go into a second
server, which then serves every file byte for byte over RPC and the client file
service, with reference counts that match its paths.

The first server keeps LevelDB and serves TLS (RPC and console, a self-signed
certificate that the tool trusts as the local console's own); the second keeps
SQLite, which the test reads directly to check the reference counts.

usage: wire_e2e_test.py --kiv <kiv> --gen <generated code>
"""
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import unittest

from thrift.Thrift import TApplicationException
from wirelib import REST, Kiv, KivFile, kiv_pb2, make_cert, parse_dump, run_tool

DONE = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d，%s (\S+) \( \d+ ms\)$"


def done_name(out, label):
    m = re.search(DONE % re.escape(label), out, re.M)
    assert m, out
    return m.group(1)


def store_rows(db_path):
    con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    try:
        return dict(con.execute("SELECT key, value FROM kv_store").fetchall())
    finally:
        con.close()


def reference_counts(rows):
    """({content fingerprint: refercount}, {content fingerprint: paths mapping to it}) of a
    store whose fingerprints are MD5 (16 bytes, unlike every other record's key)."""
    keys = {k: v for k, v in rows.items() if len(k) == 16 and not k.startswith(b"\x00\x00")}
    path_records = {k: v for k, v in keys.items() if len(v) == 16}
    counts = {k: kiv_pb2.KivFileBean.FromString(v).refercount for k, v in keys.items() if k not in path_records}
    paths = {}
    for content in path_records.values():
        paths[content] = paths.get(content, 0) + 1
    return counts, paths


class ExportImport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wiree2e", dir=os.getcwd())
        # Not issued for 127.0.0.1: only the trust in the local console's own certificate lets the tool in.
        crt, key = make_cert(cls.dir, name="kiv.local", ip="10.9.8.7")
        cls.a = Kiv(os.path.join(cls.dir, "a"), {"admin.ssl_certificate": crt, "admin.ssl_certificate_key": key,
                                                  "data.maxsize": 4096, "filehash": 1}).start()
        cls.b = Kiv(os.path.join(cls.dir, "b"), {"dbtype": 2, "data.maxsize": 4096, "filehash": 1}).start()
        cls.files = cls.write_files(cls.a)

    @classmethod
    def tearDownClass(cls):
        for s in (cls.a, cls.b):
            s.kill()
        shutil.rmtree(cls.dir, True)

    @staticmethod
    def write_files(server):
        """Writes, renames and deletes over RPC; the files that remain."""
        rpc = server.rpc()
        files = {}
        shared = os.urandom(5000)
        for i in range(60):
            data = shared if i % 4 == 0 else os.urandom(100 + 37 * i)  # every fourth a duplicate
            files["d%d/f%d.bin" % (i % 5, i)] = data
        files["big.bin"] = os.urandom(3 << 20)
        files["text.txt"] = b"plain text\n" * 100
        for path, data in files.items():
            rpc.append(path, data, 3 if path.endswith(".txt") else None)
        ack = rpc.client.Append(KivFile(files["d0/f0.bin"], "d0/f0.bin"))  # the same again: nothing changes
        assert not ack.ok and ack.error.code == 4104, ack
        for old in ("d1/f1.bin", "d2/f2.bin", "d4/f4.bin"):
            ack = rpc.client.Rename(old, "moved/" + old)
            assert ack.ok, ack
            files["moved/" + old] = files.pop(old)
        for gone in ("d3/f3.bin", "d3/f8.bin", "d4/f9.bin"):
            assert rpc.client.Delete(gone).ok
            files.pop(gone)
        rpc.append("d2/f12.bin", b"overwritten")  # was a duplicate of f0
        files["d2/f12.bin"] = b"overwritten"
        rpc.close()
        return files

    def export(self, args, label):
        code, out = run_tool(["-s", "export"] + args, self.a.root)
        self.assertEqual(code, 0, out)
        return os.path.join(self.a.root, done_name(out, label))

    def import_(self, args, label):
        code, out = self.b.tool(["import"] + args)
        self.assertEqual(code, 0, out)
        self.assertRegex(out, DONE % re.escape(label))

    def check_b_serves_every_file(self):
        rpc = self.b.rpc("viewer", "view-pw")
        for path, data in self.files.items():
            self.assertEqual(rpc.get(path), data, path)
            self.assertEqual(self.b.http_get("/" + path), (200, data), path)
        for gone in ("d3/f3.bin", "d1/f1.bin"):
            self.assertFalse(rpc.get(gone), gone)
        rpc.close()

    def test_export_then_import_into_a_second_server(self):
        # Exports from the first server, through its own key store and trusted certificate (no -host).
        last = max(1, len(self.files) + 20)
        meta = self.export(["-o", "out/meta.dump"], "export meta data >>")
        incr = self.export(["-start", "1", "-limit", str(last), "-o", "out/incr.dump"], "export meta data >>")
        plain = self.export(["-file", "-start", "1", "-limit", str(last), "-o", "out/files.dump"],
                            "export file data>>")
        packed = self.export(["-file", "-gz", "-start", "1", "-limit", str(last), "-o", "out/files.gz"],
                             "export file data>>")
        self.assertRegex(incr, r"incr\.dump_1_\d+$")
        self.assertRegex(plain, r"files\.dump_1_\d+$")
        with open(plain, "rb") as f:
            kind, flag, recs = parse_dump(f.read())
        self.assertEqual((kind, flag), (2, 0))
        units = [kiv_pb2.SnapshotFile.FromString(r) for r in recs]
        self.assertEqual({u.path: u.data for u in units}, self.files)
        with open(packed, "rb") as f:
            self.assertEqual(f.read(2), b"\x02\x01")

        # Into the second server: file data (compressed dump), then both metadata dumps.
        self.import_(["-file", "-o", packed], "import file >>")
        self.check_b_serves_every_file()
        self.import_(["-o", meta], "import meta data >>")
        self.import_(["-o", incr], "import meta data >>")
        self.check_b_serves_every_file()

        db = os.path.join(self.b.data, "kivdb", "kiv.db")
        rows = store_rows(db)
        counts, paths = reference_counts(rows)
        self.assertEqual(counts, paths)
        self.assertEqual(sum(paths.values()), len(self.files))

        # Again with overwrite off: nothing changes.
        self.import_(["-file", "-o", plain], "import file >>")
        self.import_(["-o", meta], "import meta data >>")
        self.assertEqual(store_rows(db), rows)
        self.check_b_serves_every_file()

    def test_observer_may_export_but_not_import(self):
        code, out = self.b.tool(["export", "-o", "viewer.dump"], user="viewer", pwd="view-pw")
        self.assertEqual(code, 0, out)
        done_name(out, "export meta data >>")
        code, out = self.b.tool(["import", "-o", os.path.join(self.b.root, "viewer.dump")],
                                user="viewer", pwd="view-pw")
        self.assertEqual((code, out), (1, "verification fail,user:viewer is not an administrator: "
                                          "an import needs an administrator\n"))
        code, out = self.b.tool(["import", "-o", os.path.join(self.b.root, "viewer.dump")],
                                user="viewer", pwd="wrong-pw")
        self.assertEqual((code, out), (1, "verification fail,user:viewer or pwd:*** is incorrect\n"))


class MetadataWithoutItsDataFiles(unittest.TestCase):
    """A metadata import into a fresh server without the data files: the import
    names the files it still needs, every imported path fails to read (RPC 5101,
    HTTP 500, one ERROR line per path in kiv.log) rather than reading as absent,
    and reads back once the named files are copied in."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wiremiss", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.src = Kiv(os.path.join(self.dir, "src"), {"filesize": 1}).start()
        self.addCleanup(self.src.kill)
        self.dst = Kiv(os.path.join(self.dir, "dst"), {"filesize": 1}).start()
        self.addCleanup(self.dst.kill)

    def test_metadata_without_its_data_files_fails_reads_and_names_the_files(self):
        rpc = self.src.rpc()
        files = {"m/f%d.bin" % i: os.urandom(200000 + i) for i in range(8)}  # over several 1 MiB data files
        for path, data in files.items():
            rpc.append(path, data)
        rpc.close()
        code, out = self.src.tool(["export", "-o", "meta.dump"])
        self.assertEqual(code, 0, out)
        meta = os.path.join(self.src.root, done_name(out, "export meta data >>"))

        code, out = self.dst.tool(["import", "-o", meta])
        self.assertEqual(code, 0, out)
        m = re.match(r"the imported metadata needs (\d+) data files? missing under kivfile/ of the server: "
                     r"(.*)\ncopy them there from the server the metadata came from; until then their files "
                     r"fail to read\n(.*)\n$", out, re.S)
        self.assertTrue(m, out)
        self.assertRegex(m.group(3), DONE % re.escape("import meta data >>"))
        names = m.group(2).split(", ")
        self.assertEqual(int(m.group(1)), len(names))
        src_files = os.path.join(self.src.data, "kivfile")
        self.assertGreaterEqual(len(names), 2, names)
        for name in names:
            self.assertTrue(os.path.exists(os.path.join(src_files, name)), name)
        dst_files = os.path.abspath(os.path.join(self.dst.data, "kivfile"))
        self.assertIn("WARN /import: the imported content records need data files that are missing under %s: %s"
                      % (dst_files, ", ".join(names)), self.dst.log())

        rpc = self.dst.rpc()
        for path in files:
            for _ in range(2):
                with self.assertRaises(TApplicationException) as raised:
                    rpc.get(path)
                self.assertIn("code:5101", str(raised.exception.message))
                self.assertEqual(self.dst.http_get("/" + path)[0], 500, path)
        self.assertFalse(rpc.get("not/stored"))
        self.assertEqual(self.dst.http_get("/not/stored")[0], 404)
        path, data = next(iter(files.items()))
        ack = rpc.client.Append(KivFile(data, "again/" + path))
        self.assertFalse(ack.ok)
        self.assertEqual(ack.error.code, 5101)
        log = self.dst.log()
        for path in files:
            lines = [line for line in log.splitlines() if "ERROR get " + path + ":" in line]
            self.assertEqual(len(lines), 1, (path, lines))
            self.assertIn("the data file " + dst_files + "/", lines[0])
            self.assertIn("is not there", lines[0])

        for name in names:
            shutil.copyfile(os.path.join(src_files, name), os.path.join(dst_files, name))
        for path, data in files.items():
            self.assertEqual(rpc.get(path), data, path)
            self.assertEqual(self.dst.http_get("/" + path), (200, data), path)
        rpc.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

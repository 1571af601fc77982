#!/usr/bin/python3
"""The server's own failures where an operator looks for them, without -log:
a start whose metadata log was damaged says which log lost how many bytes (in
kiv.log and on standard error), keeps starting and serves nothing but what was
stored; the cause of a 5101 and the WARN for a lowered RPC connection cap are
in kiv.log.

usage: wire_store_test.py --kiv <kiv> --gen <generated code>
"""
import os
import re
import resource
import shutil
import sys
import tempfile
import time
import unittest

from thrift.Thrift import TApplicationException
from wirelib import REST, Kiv

DROPPED = r"ERROR metadata store log (\S+/kivdb/\d{6}\.log): (\d+) bytes dropped at start \(([^\n]*)\); " \
          r"the writes they held are lost"


def logged(kiv, pattern, deadline=20):
    """kiv.log once it holds a match of `pattern` (the log is written behind the answers)."""
    end = time.monotonic() + deadline
    while True:
        text = kiv.log()
        if re.search(pattern, text) or time.monotonic() > end:
            return text


def newest_log(kiv):
    db = os.path.join(kiv.data, "kivdb")
    logs = sorted(name for name in os.listdir(db) if name.endswith(".log"))
    return os.path.join(db, logs[-1])


class DamagedLog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wirestore", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_case(self, damage, why):
        k = Kiv(os.path.join(self.dir, damage.__name__))
        self.addCleanup(k.kill)
        k.start()
        files = {"d/%03d.bin" % i: os.urandom(50 + i) for i in range(200)}
        rpc = k.rpc()
        for path, data in files.items():
            rpc.append(path, data)
        rpc.close()
        self.assertEqual(k.stop(), 0)
        log = newest_log(k)
        with open(log, "rb") as f:
            bytes_ = f.read()
        with open(log, "wb") as f:
            f.write(damage(bytes_))

        k.start()
        for text in (logged(k, DROPPED), k.errors()):
            m = re.search(DROPPED, text)
            self.assertTrue(m, text)
            self.assertEqual(os.path.realpath(m.group(1)), os.path.realpath(log))
            self.assertGreater(int(m.group(2)), 0)
            self.assertIn(why, m.group(3))
        # Every path reads its own bytes or is absent: never other bytes.
        rpc = k.rpc("viewer", "view-pw")
        lost = 0
        for path, data in files.items():
            got = rpc.get(path)
            if not got:
                lost += 1
                self.assertEqual(k.http_get("/" + path)[0], 404, path)
                continue
            self.assertEqual(got, data, path)
        rpc.close()
        self.assertGreater(lost, 0)

    def test_two_flipped_bytes_are_reported_with_the_bytes_dropped(self):
        def flipped(b):
            b = bytearray(b)
            b[len(b) // 2] ^= 0x5A
            b[len(b) // 2 + 1] ^= 0x5A
            return bytes(b)
        self.run_case(flipped, "checksum mismatch")

    def test_a_log_cut_to_half_is_reported_with_the_bytes_dropped(self):
        def cut(b):
            return b[:len(b) // 2]
        self.run_case(cut, "cut off at its end: the log may have been longer")


class FailureCausesWithoutDebugLog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wirecause", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_cause_of_a_5101_is_in_kiv_log(self):
        k = Kiv(os.path.join(self.dir, "k"))
        self.addCleanup(k.kill)
        k.start()
        data = os.urandom(5000)
        rpc = k.rpc()
        rpc.append("damaged.bin", data, 0)  # stored raw: its bytes lie in the data file as they are
        # Damage the stored record under the running server (its mapping shares the page).
        files = os.path.join(k.data, "kivfile")
        for name in os.listdir(files):
            path = os.path.join(files, name)
            with open(path, "r+b") as f:
                at = f.read().find(data[1000:1064])
                if at >= 0:
                    f.seek(at)
                    f.write(bytes([data[1000] ^ 0xFF]))
                    break
        else:
            self.fail("the stored bytes are in no data file")
        with self.assertRaises(TApplicationException) as raised:
            rpc.get("damaged.bin")
        self.assertIn("code:5101", str(raised.exception.message))
        rpc.close()
        self.assertRegex(logged(k, r"ERROR get damaged"), r"ERROR get damaged\.bin: \S")

    def test_a_lowered_connection_cap_is_warned_in_kiv_log(self):
        k = Kiv(os.path.join(self.dir, "k"), {"rpc.maxconns": 100000})
        self.addCleanup(k.kill)
        k.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        k.start()
        self.assertRegex(logged(k, r"WARN rpc"), r"WARN rpc\.maxconns 100000 does not fit the descriptor limit of 1024: "
                                  r"at most \d+ connections are served")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

#!/usr/bin/python3
"""A data directory on a small real file system, as an operator would run it
(needs root: it mounts a tmpfs, or an ext4 image over a loop device, and
unmounts it after). Measured on one or two kiv executables, one after the other:

  store    100 files stored; the disk filled up with a file of someone else's;
           files appended until one answers 5101 (the metadata write found no
           room); the other file removed; then 200 appends, 30 renames and 30
           deletes, each acknowledged; then a clean stop (SIGTERM) or a kill -9,
           and a start: how many acknowledged appends read 404 (or other
           bytes), renames are reverted, deletes came back; what kiv.log says.
  damaged  (no mount) 200 files stored, a clean stop, the newest metadata log
           damaged (two bytes flipped in its middle, or cut to half), a start:
           how many of the 200 read 404 (or other bytes), and what kiv.log and
           standard error say.
  answers  six addresses each hold a reader of their own 100 MiB file (stored
           compressed, so each is decoded into a temporary file) that never
           reads; the free space left on the disk, whether appends that need
           the next data file are still acknowledged, and what an RPC Get of
           one more large file is answered.

usage: [sudo] full_disk.py [--kiv a/kiv[,b/kiv]] [--genpy dir] [--fs tmpfs|ext4] [--sync]
                         [--kill] [--dbtype N] [scenario ...]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--fs", choices=["tmpfs", "ext4"], default="tmpfs")
parser.add_argument("--sync", action="store_true")
parser.add_argument("--kill", action="store_true", help="kill -9 instead of a clean stop")
parser.add_argument("--dbtype", type=int, default=0, help="2: SQLite")
parser.add_argument("scenario", nargs="*", default=["store", "damaged", "answers"])
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)
PASSWORD = "disk-pw"

from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth, KivFile  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402


class Mount:
    """A file system of `mib` MiB mounted at a new directory."""

    def __init__(self, mib):
        self.dir = tempfile.mkdtemp(prefix="kiv_full_disk_")
        self.image = None
        if ARGS.fs == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", self.dir], check=True)
        else:
            self.image = self.dir + ".img"
            subprocess.run(["truncate", "-s", "%dM" % mib, self.image], check=True)
            subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
            subprocess.run(["mount", "-o", "loop", self.image, self.dir], check=True)

    def free_mib(self):
        st = os.statvfs(self.dir)
        return st.f_bavail * st.f_frsize / (1 << 20)

    def close(self):
        subprocess.run(["umount", self.dir], check=False)
        os.rmdir(self.dir)
        if self.image:
            os.remove(self.image)


class Rpc:
    def __init__(self, port):
        sock = TSocket.TSocket("127.0.0.1", port)
        sock.setTimeout(120000)
        self.transport = TTransport.TBufferedTransport(sock)
        self.client = KivIface.Client(TCompactProtocol.TCompactProtocol(self.transport))
        self.transport.open()
        assert self.client.Auth(KivAuth(kivrun.ACCOUNT, PASSWORD)).ok

    def append(self, path, data, compress=None):
        """0 when acknowledged, else the error code."""
        ack = kivrun.once_started(lambda: self.client.Append(KivFile(data, path, compress)))
        return 0 if ack.ok else ack.error.code

    def close(self):
        self.transport.close()


def start(binary, root, settings, stderr=subprocess.DEVNULL):
    rpc, http = kivrun.free_ports(2)
    conf = {"data.dir": os.path.join(root, "kivdata"), "opaddr": "127.0.0.1:%d" % rpc, "webaddr": "",
            "listen": http, "sync": ARGS.sync, "dbtype": ARGS.dbtype}
    conf.update(settings)
    with open(os.path.join(root, "kiv.json"), "w") as f:
        json.dump(conf, f)
    kivrun.write_keystore(os.path.join(conf["data.dir"], "logs", "keystore.tdb"), PASSWORD)
    proc = subprocess.Popen([binary, "-c", "kiv.json"], cwd=root, stdout=subprocess.DEVNULL, stderr=stderr)
    kivrun.wait_for_port(rpc, proc, "kiv")
    kivrun.wait_for_port(http, proc, "kiv")
    return proc, rpc, http


def stop(proc):
    if ARGS.kill:
        proc.kill()
        return proc.wait()
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=120)


def log_lines(root, pattern):
    path = os.path.join(root, "kivdata", "logs", "kiv.log")
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if re.search(pattern, line)]


def fill(mount):
    """A file of someone else's taking every free byte; its path."""
    path = os.path.join(mount.dir, "filler")
    chunk = b"\0" * (1 << 20)
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return path


def scenario_store(binary):
    mount = Mount(64)
    proc = None
    try:
        root = mount.dir
        proc, rpc_port, http = start(binary, root, {"filesize": 4})
        rpc = Rpc(rpc_port)
        warm = {"w/%03d" % i: os.urandom(2000) for i in range(100)}
        for p, d in warm.items():
            assert rpc.append(p, d) == 0, p
        filler = fill(mount)
        tries, code = 0, 0
        while tries < 2000 and code == 0:
            tries += 1
            code = rpc.append("full/%04d" % tries, os.urandom(2000))
        os.remove(filler)
        acked, renamed, deleted, refused = {}, {}, [], 0
        for i in range(200):
            p, d = "a/%03d" % i, os.urandom(2000)
            if rpc.append(p, d) == 0:
                acked[p] = d
            else:
                refused += 1
        names = sorted(warm)
        for p in names[:30]:
            if rpc.client.Rename(p, "r/" + p).ok:
                renamed[p] = "r/" + p
        for p in names[30:60]:
            if rpc.client.Delete(p).ok:
                deleted.append(p)
        rpc.close()
        code_stop = stop(proc)
        proc, rpc_port, http = start(binary, root, {"filesize": 4})
        rpc = Rpc(rpc_port)
        lost = sum(1 for p, d in acked.items() if rpc.client.Get(p).data != d)
        reverted = sum(1 for p, n in renamed.items() if rpc.client.Get(n).data != warm[p]
                       or rpc.client.Get(p).data)
        back = sum(1 for p in deleted if rpc.client.Get(p).data)
        rpc.close()
        stop(proc)
        proc = None
        errors = log_lines(root, r"ERROR|WARN metadata")
        print(json.dumps({
            "fs": ARGS.fs, "sync": ARGS.sync, "stop": "kill -9" if ARGS.kill else "SIGTERM (exit %d)" % code_stop,
            "appends until the first failure": tries, "its code": code,
            "after room came back: appends acknowledged": len(acked), "refused": refused,
            "renames acknowledged": len(renamed), "deletes acknowledged": len(deleted),
            "after restart: acknowledged appends lost": lost, "renames reverted": reverted,
            "deletes back": back, "kiv.log ERROR lines": len(errors), "first lines": errors[:4]}, indent=1))
    finally:
        if proc:
            proc.kill()
            proc.wait()
        mount.close()


def scenario_damaged(binary):
    for name, damage in (("two bytes flipped", lambda b: b[:len(b) // 2] + bytes([b[len(b) // 2] ^ 0x5A,
                                                                                    b[len(b) // 2 + 1] ^ 0x5A])
                          + b[len(b) // 2 + 2:]),
                         ("cut to half", lambda b: b[:len(b) // 2])):
        root = tempfile.mkdtemp(prefix="kiv_damaged_")
        try:
            proc, rpc_port, http = start(binary, root, {"filesize": 8})
            rpc = Rpc(rpc_port)
            files = {"d/%03d" % i: os.urandom(50 + i) for i in range(200)}
            for p, d in files.items():
                assert rpc.append(p, d) == 0
            rpc.close()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=120)
            db = os.path.join(root, "kivdata", "kivdb")
            log = os.path.join(db, sorted(n for n in os.listdir(db) if n.endswith(".log"))[-1])
            with open(log, "rb") as f:
                data = f.read()
            with open(log, "wb") as f:
                f.write(damage(data))
            err_path = os.path.join(root, "stderr")
            with open(err_path, "wb") as err:
                proc, rpc_port, http = start(binary, root, {"filesize": 8}, stderr=err)
            rpc = Rpc(rpc_port)
            lost = sum(1 for p in files if not rpc.client.Get(p).data)
            wrong = sum(1 for p, d in files.items() if rpc.client.Get(p).data not in (None, b"", d))
            rpc.close()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=120)
            with open(err_path, errors="replace") as f:
                stderr = [line.strip() for line in f if "ERROR" in line]
            print(json.dumps({"damage": name, "log bytes": len(data), "of 200 read 404": lost, "other bytes": wrong,
                              "kiv.log": log_lines(root, r"ERROR"), "standard error": stderr}, indent=1))
        finally:
            shutil.rmtree(root, True)


def content(n, tag):
    line = b"%s: a large file that compresses well, decoded into a temporary file.\n" % tag
    return (line * (n // len(line) + 1))[:n]


READERS = 6


def scenario_answers(binary):
    mount = Mount(768)
    proc = None
    try:
        root = mount.dir
        proc, rpc_port, http = start(binary, root, {"filesize": 128})
        rpc = Rpc(rpc_port)
        for i in range(READERS + 1):
            code = rpc.append("big%d" % i, content(100 << 20, b"%d" % i), 2)
            assert code == 0, code
        before = mount.free_mib()
        socks = []
        for i in range(READERS):
            s = kivrun.connect(http, source="127.0.0.%d" % (i + 1), rcvbuf=4096)
            s.sendall(b"GET /big%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
            socks.append(s)
            time.sleep(1)
        statuses = [kivrun.status_line(s) for s in socks]
        held = mount.free_mib()
        # Past the current data file: the next one is made whole (128 MiB).
        appends = [rpc.append("after/%d" % i, os.urandom(60 << 20), 0) or "ok" for i in range(3)]
        t = time.time()
        try:
            answer = "%d bytes" % len(rpc.client.Get("big%d" % READERS).data)
        except Exception as e:  # noqa: BLE001 (the refusal is what is measured)
            answer = str(getattr(e, "message", e))
        waited = time.time() - t
        for s in socks:
            s.close()
        rpc.close()
        print(json.dumps({"fs": ARGS.fs, "free MiB before": round(before), "stalled readers": statuses,
                          "free MiB while they are held": round(held),
                          "3 appends of 60 MiB (a new data file)": appends,
                          "RPC Get of one more 100 MiB file": answer, "answered after s": round(waited, 1)},
                         indent=1))
    finally:
        if proc:
            stop(proc)
        mount.close()


def main():
    if os.geteuid() != 0 and set(ARGS.scenario) - {"damaged"}:
        sys.exit("full_disk.py mounts file systems: run it as root")
    for binary in ARGS.kiv.split(","):
        print("== %s" % binary)
        for s in ARGS.scenario:
            print("-- %s" % s)
            globals()["scenario_" + s](os.path.abspath(binary))


if __name__ == "__main__":
    main()

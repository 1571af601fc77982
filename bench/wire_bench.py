#!/usr/bin/python3
"""Export and import through the wire, beside copying the data directory with tar.

Starts a kiv server with a fresh data directory, stores N files of S bytes
(random, so they do not compress) over RPC from several processes, then times:
  - kiv -s export -file   (file data, through the console's /exportfile)
  - kiv -s export          (all metadata, /export)
  - kiv -s import -file    into a second fresh server (/importfile)
  - kiv -s import          of the metadata dump into that server (/import)
  - tar of the first server's data directory into a fresh directory (the
    physical reference: the same bytes copied without any protocol)
and prints files per second and MB/s (MB = 10^6 bytes of file content) for each.
Run it by hand on a release build:

  python3 bench/wire_bench.py --kiv build/release/src/kiv \
      --gen build/release/tests/kiv/wire-gen [--files 100000] [--size 4096] [--writers 8]
"""
import argparse
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "kiv"))

parser = argparse.ArgumentParser()
parser.add_argument("--files", type=int, default=100000)
parser.add_argument("--size", type=int, default=4096)
parser.add_argument("--writers", type=int, default=8)
parser.add_argument("--dir", default=None, help="where the data directories go (default: a temporary one)")
opts, _ = parser.parse_known_args()

import wirelib  # noqa: E402  (takes --kiv and --gen)

SETTINGS = {"filesize": 64, "data.maxsize": 1024}


def write_part(args):
    port, first, count, size = args
    rpc = wirelib.Rpc(port).login("root", wirelib.ROOT_PW)
    for i in range(first, first + count):
        rpc.append("bench/%07d" % i, os.urandom(size))
    rpc.close()


def store(server, n, size, writers):
    per = (n + writers - 1) // writers
    parts = [(server.rpc_port, w * per, min(per, n - w * per), size) for w in range(writers) if w * per < n]
    with multiprocessing.Pool(len(parts)) as pool:
        pool.map(write_part, parts)


def timed(what, fn):
    t = time.monotonic()
    out = fn()
    return what, time.monotonic() - t, out


def tool(server, args):
    code, out = server.tool(args)
    if code != 0 or "error" in out:
        raise SystemExit("%s failed (%d): %s" % (args, code, out))
    return out


def main():
    root = opts.dir or tempfile.mkdtemp(prefix="wirebench")
    os.makedirs(root, exist_ok=True)
    a = wirelib.Kiv(os.path.join(root, "a"), SETTINGS).start()
    b = wirelib.Kiv(os.path.join(root, "b"), SETTINGS).start()
    try:
        t = time.monotonic()
        store(a, opts.files, opts.size, opts.writers)
        print("stored %d files of %d bytes over RPC in %.1f s" % (opts.files, opts.size, time.monotonic() - t))
        files_dump = os.path.join(root, "files.dump")
        meta_dump = os.path.join(root, "meta.dump")
        rows = [
            timed("export file data", lambda: tool(a, ["export", "-file", "-start", "1", "-limit",
                                                        str(opts.files), "-o", files_dump])),
            timed("export metadata", lambda: tool(a, ["export", "-o", meta_dump])),
        ]
        files_dump = os.path.join(root, re.search(r"(files\.dump_\S+)", rows[0][2]).group(1))
        rows.append(timed("import file data", lambda: tool(b, ["import", "-file", "-o", files_dump])))
        rows.append(timed("import metadata", lambda: tool(b, ["import", "-o", meta_dump])))
        a.stop()
        copy = os.path.join(root, "tar-copy")
        os.makedirs(copy)
        rows.append(timed("tar copy of the data directory", lambda: subprocess.run(
            "tar -C %s -cf - data | tar -C %s -xf -" % (a.root, copy), shell=True, check=True)))
        du = subprocess.run(["du", "-sb", a.data], capture_output=True, text=True).stdout.split()[0]
        mb = opts.files * opts.size / 1e6
        print("%-32s %10s %12s %10s" % ("", "seconds", "files/s", "MB/s"))
        for what, secs, _ in rows:
            print("%-32s %10.2f %12.0f %10.1f" % (what, secs, opts.files / secs, mb / secs))
        print("data directory: %.1f MB on disk (tar copies all of it; MB/s above counts file content)"
              % (int(du) / 1e6))
        print("dumps: file data %.1f MB, metadata %.1f MB"
              % (os.path.getsize(files_dump) / 1e6, os.path.getsize(meta_dump) / 1e6))
    finally:
        a.kill()
        b.kill()
        if not opts.dir:
            shutil.rmtree(root, True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Every filter of an image query on a 12-megapixel photograph, measured on a running kiv.

kiv runs from a fresh data directory on free loopback ports with its defaults
and "init" on; a 4000 x 3000 photograph-like image (smooth colour fields and
grain, made here with PIL) is stored as PNG and as JPEG through the RPC
service. Each query is one curl process; for each it prints what came back
(the stored bytes or the transformed image's format and size), the server's
CPU seconds (utime + stime of /proc/<pid>/stat), the wall time, and the peak
RssAnon of the server over its level before the request (/proc/<pid>/status,
polled every 5 ms). Then `--together` copies of some of them are sent at once.
`--cpus 0,1` runs kiv on those cores only (taskset), as on a small machine.

usage: image_large.py [--kiv build/release/src/kiv] [--genpy build/asan/tests/level1/gen-py]
                      [--together 4] [--cpus 0,1]
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
import kivrun  # noqa: E402
from PIL import Image  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--genpy", default="build/asan/tests/level1/gen-py")
parser.add_argument("--together", type=int, default=4, help="copies of a query sent at once")
parser.add_argument("--cpus", help="run kiv on these cores only (a taskset list)")
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

PASSWORD = "bench-pw"
FILTERS = [
    ("grey", "?mode/0/g/1"),
    ("blur 5", "?mode/0/b/5"),
    ("rotate 45", "?mode/0/r/45"),
    ("rotate 90", "?mode/0/r/90"),
    ("scale 800", "?mode/0/s/s800x800"),
    ("crop", "?mode/0/c/2000x1500-100-100"),
    ("webp", "?mode/0/f/webp"),
    ("png", "?mode/0/f/png"),
    ("jpeg", "?mode/0/f/jpeg"),
]
TOGETHER = [("grey", "photo.png", "?mode/0/g/1"), ("rotate 45", "photo.jpg", "?mode/0/r/45"),
            ("blur 5", "photo.jpg", "?mode/0/b/5")]


def photo():
    """4000 x 3000: gradients in each channel with camera-like grain."""
    w, h = 4000, 3000
    bands = []
    for angle, sigma in ((0, 18), (90, 14), (35, 22)):
        smooth = Image.linear_gradient("L").rotate(angle).resize((w, h), Image.BILINEAR)
        grain = Image.effect_noise((w, h), sigma)
        bands.append(Image.blend(smooth, grain, 0.25))
    return Image.merge("RGB", bands)


def encoded(img, fmt, **kw):
    out = io.BytesIO()
    img.save(out, fmt, **kw)
    return out.getvalue()


def cpu_seconds(pid):
    tick = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def rss_anon(pid):
    """RssAnon of the process in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0


class Peak:
    """Polls RssAnon while a request runs; peak over the level at the start."""

    def __init__(self, pid):
        self.pid, self.idle, self.peak, self.done = pid, rss_anon(pid), 0, False
        self.thread = threading.Thread(target=self.poll)
        self.thread.start()

    def poll(self):
        while not self.done:
            self.peak = max(self.peak, rss_anon(self.pid))
            time.sleep(0.005)

    def stop(self):
        self.done = True
        self.thread.join()
        return max(0, self.peak - self.idle)


def curl(port, uri):
    """(seconds, body) of one GET by a curl process."""
    out = subprocess.run(["curl", "-sS", "--max-time", "900", "-o", "-", "-w", "%{stderr}%{time_total}",
                          "http://127.0.0.1:%d%s" % (port, uri)], capture_output=True, check=True)
    return float(out.stderr.decode().strip().splitlines()[-1]), out.stdout


def describe(body, stored):
    if body == stored:
        return "stored bytes"
    try:
        img = Image.open(io.BytesIO(body))
        return "%s %dx%d %s" % (img.format, img.width, img.height, img.mode)
    except Exception as e:  # noqa: BLE001
        return "unreadable answer (%s)" % e


def measure(proc, port, requests, files):
    """Sends every (name, query) of `requests` at once; prints one line."""
    time.sleep(0.5)
    cpu, peak, start = cpu_seconds(proc.pid), Peak(proc.pid), time.time()
    answers = [None] * len(requests)

    def one(i, name, query):
        answers[i] = describe(curl(port, "/" + name + query)[1], files[name])

    threads = [threading.Thread(target=one, args=(i, n, q)) for i, (n, q) in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall, anon = time.time() - start, peak.stop()
    seen = sorted(set(answers))
    print("%-10s %-34s %7.2f s CPU %7.2f s wall %7.0f MB  -> %s" %
          (requests[0][0], ("%d x " % len(requests) if len(requests) > 1 else "") + requests[0][1],
           cpu_seconds(proc.pid) - cpu, wall, anon, "; ".join(seen)))


def main():
    root = tempfile.mkdtemp(prefix="bench-image-large-")
    proc = None
    try:
        img = photo()
        files = {"photo.png": encoded(img, "PNG"), "photo.jpg": encoded(img, "JPEG", quality=90)}
        print("photo.png %d B, photo.jpg %d B" % (len(files["photo.png"]), len(files["photo.jpg"])))
        rpc, http = kivrun.free_ports(2)
        prefix = ["taskset", "-c", ARGS.cpus] if ARGS.cpus else []
        proc = kivrun.launch(ARGS.kiv, root, PASSWORD,
                             {"opaddr": "127.0.0.1:%d" % rpc, "webaddr": "", "listen": http, "init": True}, prefix)
        kivrun.wait_for_port(rpc, proc, "kiv")
        kivrun.wait_for_port(http, proc, "kiv's client file service")
        kivrun.store(rpc, PASSWORD, files.items())
        curl(http, "/photo.jpg?mode/1/w/50/h/50")  # warm up
        print("idle RssAnon %.0f MB" % rss_anon(proc.pid))
        for name in ("photo.png", "photo.jpg"):
            for what, query in FILTERS:
                measure(proc, http, [(name, query)], files)
        for what, name, query in TOGETHER:
            measure(proc, http, [(name, query)] * ARGS.together, files)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


main()

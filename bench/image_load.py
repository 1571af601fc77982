#!/usr/bin/python3
"""Image transforms under load, measured with curl against a running kiv.

kiv runs from a fresh data directory on free loopback ports; the images are
stored through its RPC service with the stock Thrift client generated for the
RPC tests, and every request is one curl process. It prints:
  - the server CPU seconds and the wall time of one heavy request alone (a
    Gaussian blur of sigma 20 on a 3000 x 3000 PNG of about 33 KB), and of a
    9000 x 9000 WebP of a few KB made into a thumbnail, and whether each answer
    is the stored bytes;
  - the latency of a small thumbnail (400 x 300 JPEG to 50 x 50) alone, and
    while `--heavy` heavy requests run at once, with when the heavy ones ended;
  - the result of a 12000 x 800 panorama's thumbnail, of the cover scale of a
    2:1 image to 10000 x 10000 (20000 x 10000, 1.6 GB of pixels), and of a
    20:1 strip to 600 x 600 (12000 x 600).
`--cpus 0,1` runs kiv on those cores only (taskset), as on a small machine.

usage: image_load.py [--kiv build/release/src/kiv] [--genpy build/release/tests/level1/gen-py]
                     [--heavy 16] [--small 10] [--cpus 0,1]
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
from PIL import Image, ImageDraw  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--heavy", type=int, default=16, help="heavy requests sent at once")
parser.add_argument("--small", type=int, default=10, help="small thumbnails timed during the heavy ones")
parser.add_argument("--cpus", help="run kiv on these cores only (a taskset list)")
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

PASSWORD = "bench-pw"
HEAVY = "/heavy.png?mode/0/w/10000/h/10000/b/20"
SMALL = "/small.jpg?mode/1/w/50/h/50"
BOMB = "/bomb.webp?mode/1/w/100/h/100"
PANORAMA = "/panorama.jpg?mode/1/w/200/h/200"
COVER = "/wide.jpg?mode/0/s/10000x10000"
STRIP = "/strip.jpg?mode/0/s/600x600"


def encoded(img, fmt, **kw):
    out = io.BytesIO()
    img.save(out, fmt, **kw)
    return out.getvalue()


def images():
    """The stored files: name -> bytes."""
    heavy = Image.new("RGB", (3000, 3000), (30, 90, 160))
    draw = ImageDraw.Draw(heavy)
    for i in range(0, 3000, 100):  # some edges for the blur to smooth
        draw.line((i, 0, 3000 - i, 3000), fill=(220, 200, 40), width=3)
    small = Image.linear_gradient("L").resize((400, 300)).convert("RGB")
    panorama = Image.linear_gradient("L").resize((12000, 800)).convert("RGB")
    wide = Image.linear_gradient("L").resize((2000, 1000)).convert("RGB")
    strip = Image.linear_gradient("L").resize((2000, 100)).convert("RGB")
    bomb = Image.new("RGB", (9000, 9000), (255, 255, 255))
    return {
        "heavy.png": encoded(heavy, "PNG", optimize=True),
        "small.jpg": encoded(small, "JPEG", quality=85),
        "panorama.jpg": encoded(panorama, "JPEG", quality=85),
        "wide.jpg": encoded(wide, "JPEG", quality=85),
        "strip.jpg": encoded(strip, "JPEG", quality=85),
        "bomb.webp": encoded(bomb, "WEBP", lossless=True),
    }


def start_kiv(root, files):
    prefix = ["taskset", "-c", ARGS.cpus] if ARGS.cpus else []
    proc, rpc, http = kivrun.start_kiv(ARGS.kiv, root, PASSWORD, prefix)
    kivrun.store(rpc, PASSWORD, files.items())
    return proc, http


def cpu_seconds(pid):
    tick = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def curl(port, uri):
    """(seconds, body) of one GET by a curl process."""
    out = subprocess.run(["curl", "-sS", "--max-time", "600", "-o", "-", "-w", "%{stderr}%{time_total}",
                          "http://127.0.0.1:%d%s" % (port, uri)], capture_output=True, check=True)
    return float(out.stderr.decode().strip().splitlines()[-1]), out.stdout


def describe(body, stored):
    if body == stored:
        return "the stored bytes (%d B)" % len(body)
    try:
        img = Image.open(io.BytesIO(body))
        return "%s %dx%d (%d B)" % (img.format, img.width, img.height, len(body))
    except Exception as e:  # noqa: BLE001
        return "unreadable answer (%s)" % e


def alone(proc, port, uri, stored):
    before = cpu_seconds(proc.pid)
    seconds, body = curl(port, uri)
    print("%-40s %6.2f s wall %6.2f s CPU  -> %s" % (uri, seconds, cpu_seconds(proc.pid) - before,
                                                     describe(body, stored)))


def under_load(port, files):
    start = time.time()
    heavy_done = []
    heavy_stored = [0]

    def heavy():
        seconds, body = curl(port, HEAVY)
        heavy_done.append(time.time() - start)
        if body == files["heavy.png"]:
            heavy_stored[0] += 1

    threads = [threading.Thread(target=heavy) for _ in range(ARGS.heavy)]
    for t in threads:
        t.start()
    time.sleep(1)
    small = []
    for _ in range(ARGS.small):
        if len(heavy_done) == ARGS.heavy:
            break
        seconds, body = curl(port, SMALL)
        assert body != files["small.jpg"], "the thumbnail came back unchanged"
        small.append(seconds)
        time.sleep(0.3)
    for t in threads:
        t.join()
    heavy_done.sort()
    print("%d heavy at once: first ended at %.1f s, last at %.1f s; %d answered the stored bytes" %
          (ARGS.heavy, heavy_done[0], heavy_done[-1], heavy_stored[0]))
    if small:
        small.sort()
        print("small thumbnail during them (%d): median %.3f s, max %.3f s" %
              (len(small), small[len(small) // 2], small[-1]))
    else:
        print("small thumbnail: the heavy requests ended before the first one was sent")


def main():
    root = tempfile.mkdtemp(prefix="bench-image-")
    proc = None
    try:
        files = images()
        proc, port = start_kiv(root, files)
        curl(port, SMALL)  # warm up
        alone(proc, port, SMALL, files["small.jpg"])
        alone(proc, port, HEAVY, files["heavy.png"])
        alone(proc, port, BOMB, files["bomb.webp"])
        alone(proc, port, PANORAMA, files["panorama.jpg"])
        alone(proc, port, COVER, files["wide.jpg"])
        alone(proc, port, STRIP, files["strip.jpg"])
        under_load(port, files)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


main()

#!/usr/bin/python3
"""The console under load: wrk (keep-alive, 16 connections) on each page of a
logged-in administrator, the toolkit stylesheet, a "/filedata" page of 50 files
and a stored file read through "/r/", against a kiv with 1000 stored files.

kiv runs from a fresh data directory on a free loopback port; the files are
stored through the console's upload API with curl, and the session comes from a
login with curl's cookie jar.

usage: console_pages.py [--kiv build/release/src/kiv] [--seconds 10] [--threads 4] [--connections 16]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
from console_peer import Curl, Server, cookie_suffix  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv")
parser.add_argument("--files", type=int, default=1000)
parser.add_argument("--seconds", type=int, default=10)
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--connections", type=int, default=16)
ARGS = parser.parse_args()

POST_LUA = """
wrk.method = "POST"
wrk.body = "searchType=1&pageNumber=1&pagecount=50&lastId=0"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
"""


def wrk(url, cookie, lua=None):
    args = ["wrk", "-t%d" % ARGS.threads, "-c%d" % ARGS.connections, "-d%ds" % ARGS.seconds, "--latency"]
    if cookie:
        args += ["-H", "Cookie: " + cookie]
    if lua:
        args += ["-s", lua]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"Latency Distribution.*?\n\s+99%\s+(\S+)", out, re.S).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, int(non2xx.group(1)) if non2xx else 0


def main():
    root = tempfile.mkdtemp(prefix="kiv_console_bench_")
    server = Server(os.path.abspath(ARGS.kiv), root, {"adminusername": "root", "adminpassword": "bench-pw",
                                                      "data.maxsize": 1024}).start()
    try:
        up = Curl(server, root, "up")
        for i in range(ARGS.files):
            up.request("/append/", form={"filename": "bench/%05d.txt" % i}, files={"file": ("f", os.urandom(1024))},
                       headers={"username": "root", "password": "bench-pw"}, origin=False)
        admin = Curl(server, root, "admin")
        assert admin.login("root", "bench-pw").status == 302
        name = "t" + cookie_suffix(server.node_id())
        with open(admin.jar) as f:
            sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
        cookie = "%s=%s" % (name, sid)
        lua = os.path.join(root, "filedata.lua")
        with open(lua, "w") as f:
            f.write(POST_LUA)
        rows = [("/login", None, None), ("/init", cookie, None), ("/file", cookie, None),
                ("/fragment", cookie, None), ("/monitor", cookie, None), ("/about", cookie, None),
                ("/bootstrap.css", None, None), ("/filedata (50 files)", cookie, lua),
                ("/r/bench/00001.txt", cookie, None)]
        print("%-24s %12s %10s %8s" % ("route", "requests/s", "p99", "non-2xx"))
        for route, c, script in rows:
            path = route.split(" ")[0]
            rps, p99, bad = wrk(server.base + path, c, script)
            print("%-24s %12.0f %10s %8d" % (route, rps, p99, bad))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

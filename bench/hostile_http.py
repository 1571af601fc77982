#!/usr/bin/python3
"""What hostile clients can make kiv's web faces hold: raw sockets against a
Release build, one scenario at a time, each on a fresh server.

Scenarios (all by default):
  login     POST /login with a 32 MiB file part and 998 one-byte file parts,
            held open before its last bytes: descriptors, temporary-file bytes
            and RSS, for one such request and for 20 at once
  bigtext   20 held POST /login requests, each with a 40 MB text field: RSS
  bigbody   one 500 MB body to /login: temporary-file bytes
  share     idle connections from 127.0.0.1 to the client port until it takes
            no more (at most --share-conns); then probes from 127.0.0.2
  idle      60 idle connections to the client port: how many are open 35 s later
            (the request header deadline is 30 s)
  stalled   --stalled connections that pipeline GETs of a stored 16 MiB file and
            never read: anonymous memory (RssAnon)
  exports   --exports WebSocket /exportfile requests of that file by one account,
            never read: anonymous memory
  together  the stalled readers and the exports at once
  framing   ambiguous framings sent raw: the answers
  rpcshare  idle RPC connections from 127.0.0.1 until refused (at most 1100),
            then one call from 127.0.0.2

Several kiv builds can be compared in one run: --kiv a/kiv,b/kiv (each scenario
runs on each build in turn).

usage: hostile_http.py [--kiv build/release/src/kiv[,...]] [--genpy build/release/tests/level1/gen-py]
                       [scenario ...]
"""
import argparse
import os
import resource
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ux"))
import kivrun  # noqa: E402

SCENARIOS = ["login", "bigtext", "bigbody", "share", "idle", "stalled", "exports", "together", "framing", "rpcshare"]
parser = argparse.ArgumentParser()
parser.add_argument("--kiv", default="build/release/src/kiv", help="one or more kiv binaries, comma-separated")
parser.add_argument("--genpy", default="build/release/tests/level1/gen-py")
parser.add_argument("--stalled", type=int, default=150)
parser.add_argument("--exports", type=int, default=60)
parser.add_argument("--share-conns", type=int, default=10050)
parser.add_argument("scenario", nargs="*", default=SCENARIOS)
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

PASSWORD = "hostile-pw"
BIG_NAME = "big/16mib.txt"
BIG = (b"kiv stores many small files; this one is large and compresses well. " * 300000)[:16 << 20]


def start(binary, root):
    k = kivrun.Kiv(binary, root, PASSWORD, {"filesize": 256, "data.maxsize": 32768})
    time.sleep(0.5)  # the start's probe connections have ended
    return k


connect = kivrun.connect
status_line = kivrun.status_line
wait_settled = kivrun.settled


def multipart_login(text_bytes, file_bytes, file_parts, length=True):
    """A POST /login: (header, body but its closing boundary, closing boundary)."""
    b = b"hostileboundary"
    body = [b"--" + b + b"\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\n1\r\n"]
    if text_bytes:
        body.append(b"--" + b + b"\r\nContent-Disposition: form-data; name=\"pwd\"\r\n\r\n")
        body.append(b"x" * text_bytes + b"\r\n")
    if file_bytes:
        body.append(b"--" + b + b"\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big\"\r\n\r\n")
        body.append(b"x" * file_bytes + b"\r\n")
    for i in range(file_parts):
        body.append(b"--" + b + b"\r\nContent-Disposition: form-data; name=\"f%d\"; filename=\"f%d\"\r\n\r\nz\r\n" % (i, i))
    tail = b"--" + b + b"--\r\n"
    payload = b"".join(body)
    head = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b + b"\r\n")
    if length:
        head += b"Content-Length: %d\r\n\r\n" % (len(payload) + len(tail))
    else:  # one chunk, its end never sent
        head += b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % (len(payload) + len(tail))
    return head, payload, tail


def still_open(s):
    """True when the server has neither closed the connection nor answered on it."""
    s.setblocking(False)
    try:
        s.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def send_all(s, data):
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- scenarios


def login(k):
    for length in (True, False):
        head, payload, _ = multipart_login(0, 32 << 20, 998, length)
        before = (k.descriptors(), k.temp_bytes(), k.status_mib("VmRSS"))
        socks = []
        for n in (1, 20):
            while len(socks) < n:
                s = connect(k.console)
                socks.append(s)
                threading.Thread(target=send_all, args=(s, head + payload), daemon=True).start()
            fds = wait_settled(k.descriptors)
            print("  %2d held multipart logins (%s): descriptors %d -> %d, temp bytes %d -> %d, RSS %d -> %d MiB" %
                  (n, "Content-Length" if length else "chunked", before[0], fds, before[1], k.temp_bytes(),
                   before[2], k.status_mib("VmRSS")))
        for s in socks:
            s.settimeout(2)
        print("  first answers: %s" % sorted({status_line(s) for s in socks}))
        for s in socks:
            s.close()


def bigtext(k):
    head, payload, _ = multipart_login(40 * 1000 * 1000, 0, 0)
    before = k.status_mib("VmRSS")
    socks = [connect(k.console) for _ in range(20)]
    threads = [threading.Thread(target=send_all, args=(s, head + payload), daemon=True) for s in socks]
    for t in threads:
        t.start()
    rss = wait_settled(lambda: k.status_mib("VmRSS"))
    print("  20 held logins with 40 MB text fields: RSS %d -> %d MiB" % (before, rss))
    for s in socks:
        s.close()


def bigbody(k):
    total = 500 * 1000 * 1000
    b = b"hostileboundary"
    head = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b +
            b"\r\nContent-Length: %d\r\n\r\n" % total)
    part = b"--" + b + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"
    s = connect(k.console)
    sent, peak = 0, 0
    chunk = b"y" * (1 << 20)
    ok = send_all(s, head + part)
    s.settimeout(0.001)
    while ok and sent < total - (2 << 20):
        try:
            sent += s.send(chunk)
        except socket.timeout:
            pass
        except OSError:
            break
        if sent % (50 << 20) < (1 << 20):
            peak = max(peak, k.temp_bytes())
    peak = max(peak, k.temp_bytes())
    s.settimeout(5)
    print("  500 MB body to /login: %d MB sent, temp bytes at most %d MB, answer %r" %
          (sent // 1000000, peak // 1000000, status_line(s)))
    s.close()


def share(k):
    held = []
    limit = ARGS.share_conns
    try:
        while len(held) < limit:
            held.append(connect(k.client, timeout=5))
    except OSError as e:
        print("  connect failed after %d: %s" % (len(held), e))
    time.sleep(2)
    open_ = 0
    for s in held:
        open_ += still_open(s)
    print("  %d connections from 127.0.0.1 made, %d still open" % (len(held), open_))
    served = 0
    for _ in range(15):
        try:
            p = connect(k.client, source="127.0.0.2", timeout=5)
            p.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            served += status_line(p).startswith("HTTP/1.1 404")
            p.close()
        except OSError:
            pass
    print("  probes from 127.0.0.2 answered: %d of 15" % served)
    for s in held:
        s.close()


def idle(k):
    socks = [connect(k.client, timeout=1) for _ in range(60)]
    time.sleep(35)
    open_ = 0
    for s in socks:
        open_ += still_open(s)
    print("  60 idle connections: %d still open after 35 s" % open_)
    for s in socks:
        s.close()


def store_big(k):
    k.store([(BIG_NAME, BIG)])


def stalled_gets(k):
    request = b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % BIG_NAME.encode()
    socks = [connect(k.client, rcvbuf=4096) for _ in range(ARGS.stalled)]
    for s in socks:
        s.sendall(request * 4)
    return socks


def stalled_exports(k):
    socks = []
    for _ in range(ARGS.exports):
        s = connect(k.console, rcvbuf=4096)
        kivrun.ws_open(s, k.console, "/exportfile", kivrun.ACCOUNT, PASSWORD)
        s.sendall(kivrun.ws_binary(struct.pack(">qq", 1, 1)))
        socks.append(s)
    return socks


def stalled(k):
    store_big(k)
    before = k.status_mib("RssAnon")
    socks = stalled_gets(k)
    anon = wait_settled(lambda: k.status_mib("RssAnon"))
    print("  %d stalled GET readers of a 16 MiB file: RssAnon %d -> %d MiB" % (len(socks), before, anon))
    small = connect(k.client, source="127.0.0.2")
    small.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
    print("  meanwhile another client: %r" % status_line(small))
    answers = {}
    for s in socks:
        s.settimeout(5)
        line = status_line(s)
        answers[line] = answers.get(line, 0) + 1
        s.close()
    print("  first answers of the stalled ones: %s" % answers)


def exports(k):
    store_big(k)
    before = k.status_mib("RssAnon")
    socks = stalled_exports(k)
    anon = wait_settled(lambda: k.status_mib("RssAnon"), 5)
    print("  %d stalled /exportfile readers: RssAnon %d -> %d MiB" % (len(socks), before, anon))
    for s in socks:
        s.close()


def together(k):
    store_big(k)
    before = k.status_mib("RssAnon")
    socks = stalled_gets(k) + stalled_exports(k)
    anon = wait_settled(lambda: k.status_mib("RssAnon"), 5)
    print("  %d stalled GET and %d stalled /exportfile readers: RssAnon %d -> %d MiB" %
          (ARGS.stalled, ARGS.exports, before, anon))
    for s in socks:
        s.close()


FRAMINGS = [
    ("TE 'chunked, identity'", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
     b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("TE 'xchunked' + Content-Length", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
     b"Content-Length: 5\r\n\r\n0\r\n\r\n"),
    ("two Host headers", b"GET /nothing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ("900 KiB request line", b"GET /" + b"a" * (900 << 10) + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
]


def framing(k):
    for name, raw in FRAMINGS:
        s = connect(k.client, timeout=5)
        s.sendall(raw)
        answers = []
        data = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
        except socket.timeout:
            pass
        for line in data.split(b"\r\n"):
            if line.startswith(b"HTTP/1.1 "):
                answers.append(line.decode())
        print("  %-32s %s" % (name, answers))
        s.close()


def rpcshare(k):
    held = []
    try:
        while len(held) < 1100:
            held.append(connect(k.rpc, timeout=2))
    except OSError as e:
        print("  connect failed after %d: %s" % (len(held), e))
    time.sleep(1)
    open_ = 0
    for s in held:
        open_ += still_open(s)
    print("  %d RPC connections from 127.0.0.1, %d kept open" % (len(held), open_))
    from kivrpc import KivIface
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", k.rpc)
    sock.setTimeout(5000)
    sock.handle = connect(k.rpc, source="127.0.0.2")
    transport = TTransport.TBufferedTransport(sock)
    client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
    try:
        print("  a call from 127.0.0.2: Ping = %r" % client.Ping())
    except Exception as e:  # noqa: BLE001
        print("  a call from 127.0.0.2 failed: %s" % e)
    transport.close()
    for s in held:
        s.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="hostile_http_")
    try:
        for scenario in ARGS.scenario:
            for i, binary in enumerate(ARGS.kiv.split(",")):
                print("%s on %s" % (scenario, binary))
                k = start(binary, os.path.join(root, "%s%d" % (scenario, i)))
                try:
                    globals()[scenario](k)
                finally:
                    k.stop()
                sys.stdout.flush()
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()

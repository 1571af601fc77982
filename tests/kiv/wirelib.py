"""Shared pieces of the wire tests: generated records, key store files, free
ports, certificates, running the kiv tool, and a console stand-in on
python3-websockets that plays the server's side of the export/import protocol.

The generated code (protoc for kiv.proto, the thrift compiler for the key
store records) lives in the build tree; its directory comes in --gen.
"""
import argparse
import asyncio
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--gen", required=True)
parser.add_argument("--sanitized", action="store_true", help="kiv was built with the sanitizers")
ARGS, REST = parser.parse_known_args()
sys.path.insert(0, ARGS.gen)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ux"))

import kivrun  # noqa: E402  (free ports, waiting for a port)

import kiv_pb2  # noqa: E402
import websockets  # noqa: E402
from kivkeystore.ttypes import KeyBean, UserBean  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

KIV = ARGS.kiv


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def free_port():
    """A port free on every address now, below the range of outgoing connections."""
    return kivrun.free_ports(1)[0]


def listening(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def write_keystore(path, accounts, other=None):
    """accounts: {name: (password, type)}."""
    bean = KeyBean(admin={n: UserBean(n, digest(p), t) for n, (p, t) in accounts.items()},
                   client={}, mq={}, other=dict(other or {}))
    buf = TTransport.TMemoryBuffer()
    bean.write(TCompactProtocol.TCompactProtocol(buf))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zlib.compress(buf.getvalue()))
    os.chmod(path, 0o600)


def read_keystore(path):
    with open(path, "rb") as f:
        raw = zlib.decompress(f.read())
    bean = KeyBean()
    bean.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(raw)))
    return bean


def make_cert(directory, name="localhost", ip="127.0.0.1"):
    """A self-signed certificate and key for `name` and `ip`; their paths."""
    crt, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=" + name, "-addext", "subjectAltName=DNS:%s,IP:%s" % (name, ip),
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    return crt, key


def be64(v):
    return struct.pack(">q", v)


def meta_dump(records, kind=1, flag=0):
    out = bytes([kind, flag])
    for r in records:
        out += struct.pack(">H", len(r)) + r
    return out


def file_dump(records, gz=False, kind=2):
    out = bytes([kind, 1 if gz else 0])
    for r in records:
        r = zlib.compress(r) if gz else r
        out += struct.pack(">I", len(r)) + r
    return out


def parse_dump(data):
    """(kind, flag, [records]) of a dump; lengths are 2 bytes for kind 1, else 4."""
    kind, flag = data[0], data[1]
    width = 2 if kind == 1 else 4
    pos, recs = 2, []
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + width], "big")
        pos += width
        recs.append(data[pos:pos + n])
        pos += n
        assert pos <= len(data), "record runs past the end"
    return kind, flag, recs


def bean(key, value):
    return kiv_pb2.SnapshotBean(key=key, value=value)


def run_tool(args, cwd, timeout=120):
    """Runs `kiv <args>` in cwd; (exit code, standard output)."""
    p = subprocess.run([KIV] + list(args), cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


class FakeConsole:
    """A console stand-in: for each connection, `script(path, headers, recv, send)`
    (a coroutine) plays the server side. Everything received is recorded per
    connection in `self.seen` as (path, headers, [messages])."""

    def __init__(self, script, tls=None):
        self.script = script
        self.seen = []
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.ssl = None
        if tls:
            self.ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl.load_cert_chain(*tls)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def handler(ws, path):
            got = []
            entry = (path, ws.request_headers, got)
            self.seen.append(entry)

            async def recv():
                m = await ws.recv()
                got.append(m)
                return m

            try:
                await self.script(path, entry[1], recv, ws.send, ws)
            except websockets.ConnectionClosed:
                pass

        async def main():
            # No pings of its own: a script that reads slowly would see the
            # tool's answer to one wait behind the records the tool has queued,
            # and the library would end the connection after its 20 s.
            self.server = await websockets.serve(handler, "127.0.0.1", self.port, ssl=self.ssl,
                                                 max_size=None, compression=None, ping_interval=None)
            self.ready.set()

        self.loop.run_until_complete(main())
        self.loop.run_forever()

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


# ---- running servers ----

import http.client  # noqa: E402
import json  # noqa: E402
import signal  # noqa: E402

from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth, KivFile  # noqa: E402
from thrift.transport import TSocket, TSSLSocket  # noqa: E402

ROOT_PW = "root-pw"
VIEW_PW = "view-pw"


class Kiv:
    """One kiv server in a directory of its own, on free loopback ports: RPC,
    the console and the client file service. `settings` add configuration keys;
    accounts: root (administrator) and viewer (observer)."""

    def __init__(self, root, settings=None, flags=(), accounts=True):
        os.makedirs(root, exist_ok=True)
        self.root = root
        self.data = os.path.join(root, "data")
        self.rpc_port, self.web_port, self.client_port = kivrun.free_ports(3)
        self.conf = {"data.dir": self.data, "filesize": 8, "opaddr": "127.0.0.1:%d" % self.rpc_port,
                     "webaddr": "127.0.0.1:%d" % self.web_port, "listen": self.client_port}
        self.conf.update(settings or {})
        self.conf = {k: v for k, v in self.conf.items() if v is not None}  # None: the key is left out
        self.tls = bool(self.conf.get("admin.ssl_certificate"))
        with open(os.path.join(root, "kiv.json"), "w") as f:
            json.dump(self.conf, f)
        self.keystore = os.path.join(self.data, "logs", "keystore.tdb")
        if accounts:
            write_keystore(self.keystore, {"root": (ROOT_PW, 1), "viewer": (VIEW_PW, 2)})
        self.flags = list(flags)
        self.proc = None
        self.runs = 0
        self.preexec = None  # run in the child before kiv starts (limits, say)

    def start(self, wait_ports=None):
        self.runs += 1
        self.out = os.path.join(self.root, "out%d" % self.runs)
        self.err = self.out + ".err"
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen([KIV, "-c", "kiv.json"] + self.flags, cwd=self.root, stdout=out,
                                         stderr=err, preexec_fn=self.preexec)
        ports = wait_ports if wait_ports is not None else [self.rpc_port, self.web_port, self.client_port]
        for port in ports:
            self.wait_for(port)
        return self

    def wait_for(self, port, deadline=60):
        try:
            kivrun.wait_for_port(port, self.proc, "kiv", deadline)
        except AssertionError as e:
            raise AssertionError("%s:\n%s" % (e, self.output()))

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def errors(self):
        """What the last start wrote to standard error."""
        with open(self.err, "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        with open(os.path.join(self.data, "logs", "kiv.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        self.proc = None
        return code

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def rpc(self, name="root", pwd=ROOT_PW):
        return Rpc(self.rpc_port, self.tls).login(name, pwd)

    def http_get(self, path):
        """(status, body) of GET `path` on the client file service."""
        return http_get(self.client_port, path)

    def tool(self, args, cwd=None, host=True, user="root", pwd=ROOT_PW):
        """Runs the tool against this server's console."""
        base = ["-host", "127.0.0.1:%d" % self.web_port, "-user", user, "-pwd", pwd] if host else []
        if host and self.tls:
            base += ["-tls", "-insecure"]
        return run_tool(["-s"] + args[:1] + base + args[1:], cwd or self.root)


def http_get(port, path):
    """(status, body) of GET `path` on 127.0.0.1:port."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class Rpc:
    """A stock Thrift client (buffered transport, compact protocol)."""

    def __init__(self, port, tls=False):
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=ctx)
        else:
            sock = TSocket.TSocket("127.0.0.1", port)
        sock.setTimeout(60000)
        self.transport = TTransport.TBufferedTransport(sock)
        self.client = KivIface.Client(TCompactProtocol.TCompactProtocol(self.transport))
        self.transport.open()

    def login(self, name, pwd):
        assert self.client.Auth(KivAuth(name, pwd)).ok
        return self

    def append(self, path, data, compress=None):
        ack = self.client.Append(KivFile(data, path, compress))
        assert ack.ok, (path, ack)

    def get(self, path):
        return self.client.Get(path).data

    def close(self):
        self.transport.close()

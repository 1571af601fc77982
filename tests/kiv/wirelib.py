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
ARGS, REST = parser.parse_known_args()
sys.path.insert(0, ARGS.gen)

import kiv_pb2  # noqa: E402
import websockets  # noqa: E402
from kivkeystore.ttypes import KeyBean, UserBean  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

KIV = ARGS.kiv


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
            self.server = await websockets.serve(handler, "127.0.0.1", self.port, ssl=self.ssl,
                                                 max_size=None, compression=None)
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

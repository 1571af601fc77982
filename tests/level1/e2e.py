#!/usr/bin/python3
"""End-to-end tests of a running kiv through a stock Thrift client.

The client is generated from kiv.thrift by Debian's thrift compiler and runs on
python3-thrift (buffered transport, compact protocol). Each run starts kiv in a
temporary directory on a free loopback port, with a key store file written by
the same stock runtime before the server starts.

usage: e2e.py --kiv <kiv binary> --genpy <generated code> <plain|tls|restart|start>
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--genpy", required=True)
parser.add_argument("suite", choices=["plain", "tls", "restart", "crash", "start"])
ARGS = parser.parse_args()
sys.path.insert(0, ARGS.genpy)

from kivkeystore.ttypes import KeyBean, UserBean  # noqa: E402
from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth, KivFile  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.transport import TSocket, TSSLSocket, TTransport  # noqa: E402

ROOT_PW = "root-pw"
VIEW_PW = "view-pw"
MAX_KIB = 64  # data.maxsize


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_keystore(path):
    """The accounts, written by the stock runtime as the server expects them."""
    bean = KeyBean(
        admin={
            "root": UserBean("root", digest(ROOT_PW), 1),
            # A digest stored in lower case still authenticates.
            "viewer": UserBean("viewer", digest(VIEW_PW).lower(), 2),
        },
        client={},
        mq={},
        other={},
    )
    buf = TTransport.TMemoryBuffer()
    bean.write(TCompactProtocol.TCompactProtocol(buf))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zlib.compress(buf.getvalue()))


def read_keystore(path):
    with open(path, "rb") as f:
        raw = zlib.decompress(f.read())
    bean = KeyBean()
    bean.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(raw)))
    return bean


class Server:
    """One kiv process in a directory of its own."""

    def __init__(self, root, opaddr=None, tls=None, flags=(), settings=None):
        self.root = root
        self.flags = list(flags)
        self.port = free_port()
        self.data = os.path.join(root, "data")
        conf = {
            "data.dir": self.data,
            "filesize": 8,
            "data.maxsize": MAX_KIB,
            "opaddr": opaddr if opaddr is not None else "127.0.0.1:%d" % self.port,
            "webaddr": "",
            "listen": -1,
        }
        if tls:
            conf["admin.ssl_certificate"], conf["admin.ssl_certificate_key"] = tls
        conf.update(settings or {})
        import json
        with open(os.path.join(root, "kiv.json"), "w") as f:
            json.dump(conf, f)
        self.keystore = os.path.join(self.data, "logs", "keystore.tdb")
        if not os.path.exists(self.keystore):
            write_keystore(self.keystore)
        self.proc = None
        self.runs = 0

    def start(self, wait=True):
        self.runs += 1
        self.out = os.path.join(self.root, "out%d" % self.runs)
        with open(self.out, "wb") as out, open(self.out + ".err", "wb") as err:
            self.proc = subprocess.Popen([ARGS.kiv, "-c", "kiv.json"] + self.flags, cwd=self.root, stdout=out, stderr=err)
        if not wait:
            return
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("kiv ended with %s:\n%s" % (self.proc.returncode, self.output()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("kiv did not listen:\n" + self.output())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=60)
        self.proc = None
        return code

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Conn:
    """A stock client over a buffered transport and the compact protocol."""

    def __init__(self, port, tls_ca=None, source=None):
        if tls_ca:
            ctx = ssl.create_default_context(cafile=tls_ca)
            sock = TSSLSocket.TSSLSocket("127.0.0.1", port, ssl_context=ctx, server_hostname="localhost",
                                         validate_callback=lambda cert, host: None)
        else:
            sock = TSocket.TSocket("127.0.0.1", port)
        sock.setTimeout(20000)
        self.transport = TTransport.TBufferedTransport(sock)
        self.protocol = TCompactProtocol.TCompactProtocol(self.transport)
        self.client = KivIface.Client(self.protocol)
        if source:  # from another loopback address: another client address to the server
            sock.handle = socket.socket()
            sock.handle.settimeout(20)
            sock.handle.bind((source, 0))
            sock.handle.connect(("127.0.0.1", port))
        else:
            self.transport.open()

    def login(self, name="root", pwd=ROOT_PW):
        ack = self.client.Auth(KivAuth(name, pwd))
        assert ack.ok, ack
        return self

    def close(self):
        self.transport.close()


def code(ack):
    return 0 if ack.ok else ack.error.code


class RpcCalls:
    """The calls of the interface against a running server (mixed into suites)."""

    def conn(self):
        c = Conn(self.server.port, getattr(self, "ca", None))
        self.addCleanup(c.close)
        return c

    def test_ping_without_login(self):
        self.assertEqual(self.conn().client.Ping(), 1)

    def test_protected_call_before_auth_closes_the_connection(self):
        for call in (lambda c: c.Get("x"), lambda c: c.Append(KivFile(b"d", "x")), lambda c: c.Delete("x"),
                     lambda c: c.Rename("x", "y")):
            c = self.conn()
            with self.assertRaises((TTransport.TTransportException, ConnectionError)):
                call(c.client)
        self.assertEqual(self.conn().client.Ping(), 1)

    def test_wrong_and_right_passwords(self):
        c = self.conn().client
        ack = c.Auth(KivAuth("root", "wrong"))
        self.assertFalse(ack.ok)
        self.assertEqual((ack.error.code, ack.error.info), (4102, "verification fail"))
        self.assertEqual(code(c.Auth(KivAuth("nobody", ROOT_PW))), 4102)
        self.assertEqual(code(c.Auth(KivAuth("root", None))), 4102)
        self.assertEqual(code(c.Auth(KivAuth("root", ROOT_PW))), 0)
        self.assertEqual(code(c.Auth(KivAuth("root", "wrong"))), 4102)
        self.assertEqual(code(c.Append(KivFile(b"still", "auth/kept"))), 0)
        self.assertEqual(c.Get("auth/kept").data, b"still")

    def test_observer_refused_writes(self):
        admin = self.conn().login().client
        self.assertEqual(code(admin.Append(KivFile(b"seen", "obs/file"))), 0)
        viewer = self.conn().login("viewer", VIEW_PW).client
        for ack in (viewer.Append(KivFile(b"x", "obs/new")), viewer.Delete("obs/file"),
                    viewer.Rename("obs/file", "obs/moved")):
            self.assertFalse(ack.ok)
            self.assertEqual((ack.error.code, ack.error.info), (4105, "limited authority"))
        self.assertEqual(viewer.Get("obs/file").data, b"seen")
        self.assertIsNone(viewer.Get("obs/new").data)
        self.assertIsNone(viewer.Get("obs/moved").data)

    def test_append_get_rename_delete(self):
        c = self.conn().login().client
        content = os.urandom(3000)
        self.assertEqual(code(c.Append(KivFile(content, "files/a.bin"))), 0)
        self.assertEqual(c.Get("files/a.bin").data, content)
        self.assertIsNone(c.Get("files/none").data)
        # Exactly the largest size is stored; one byte more is refused.
        self.assertEqual(code(c.Append(KivFile(b"m" * (MAX_KIB * 1024), "files/max"))), 0)
        over = c.Append(KivFile(b"o" * (MAX_KIB * 1024 + 1), "files/over"))
        self.assertEqual((over.error.code, over.error.info), (4101, "data oversize"))
        self.assertIsNone(c.Get("files/over").data)
        # Empty data or name: ok, nothing stored.
        self.assertEqual(code(c.Append(KivFile(b"", "files/empty"))), 0)
        self.assertIsNone(c.Get("files/empty").data)

        self.assertEqual(code(c.Rename("files/a.bin", "files/b.bin")), 0)
        self.assertIsNone(c.Get("files/a.bin").data)
        self.assertEqual(c.Get("files/b.bin").data, content)
        self.assertEqual(code(c.Rename("files/a.bin", "files/c.bin")), 4106)
        self.assertEqual(code(c.Rename("files/b.bin", "files/max")), 4107)

        self.assertEqual(code(c.Delete("")), 0)
        self.assertEqual(code(c.Delete("files/b.bin")), 0)
        self.assertIsNone(c.Get("files/b.bin").data)
        gone = c.Delete("files/b.bin")
        self.assertEqual((gone.error.code, gone.error.info), (4106, "not exist"))

    def test_unknown_method(self):
        c = self.conn()
        p = c.protocol
        p.writeMessageBegin("Fetch", TMessageType.CALL, 77)
        p.writeStructBegin("Fetch_args")
        p.writeFieldStop()
        p.writeStructEnd()
        p.writeMessageEnd()
        p.trans.flush()
        name, kind, seq = p.readMessageBegin()
        self.assertEqual((name, kind, seq), ("Fetch", TMessageType.EXCEPTION, 77))
        x = TApplicationException()
        x.read(p)
        p.readMessageEnd()
        self.assertEqual((x.type, x.message), (TApplicationException.UNKNOWN_METHOD, "Unknown function Fetch"))
        with self.assertRaises((TTransport.TTransportException, ConnectionError)):
            c.client.Ping()


class Suite(unittest.TestCase):
    flags = ()

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        cls.server = Server(cls.root, tls=cls.make_tls(), flags=cls.flags)
        cls.server.start()

    @classmethod
    def make_tls(cls):
        return None

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert code == 0, code


class Plain(Suite, RpcCalls):
    flags = ("-log",)  # WARN lines are written with -log

    def test_start_warns_that_passwords_travel_in_clear(self):
        out = self.server.output()
        self.assertIn("operating services start[127.0.0.1:%d]" % self.server.port, out)
        self.assertEqual(out.count("passwords of Auth travel in clear text"), 1, out)
        self.assertNotIn(ROOT_PW, out)


    def test_mangled_messages_never_end_the_server(self):
        """Valid calls cut short, with bytes flipped or with huge lengths, before and after Auth."""
        import random
        rng = random.Random(20261214)
        keep = os.urandom(2000)
        self.assertEqual(code(self.conn().login().client.Append(KivFile(keep, "mangle/keep"))), 0)

        def message(call):
            buf = TTransport.TMemoryBuffer()
            call(KivIface.Client(TCompactProtocol.TCompactProtocol(buf)))
            return buf.getvalue()

        def sent(method, *args):
            # The client's send_<method> writes one whole request into the buffer.
            return message(lambda c: getattr(c, "send_" + method)(*args))

        auth = sent("Auth", KivAuth("root", ROOT_PW))
        calls = [sent("Append", KivFile(os.urandom(300), "mangle/a")), sent("Get", "mangle/keep"),
                 sent("Rename", "mangle/a", "mangle/b"), sent("Delete", "mangle/b"), sent("Ping"),
                 sent("Auth", KivAuth("root", "x" * 40))]
        varint_max = b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
        for case in range(300):
            body = bytearray(rng.choice(calls))
            how = case % 4
            if how == 0:
                body = body[:rng.randrange(len(body))]
            elif how == 1:
                for _ in range(rng.randint(1, 4)):
                    body[rng.randrange(len(body))] = rng.randrange(256)
            elif how == 2:
                at = rng.randrange(3, len(body))
                body[at:at] = varint_max
            else:
                body = bytearray(rng.randbytes(rng.randint(1, 64)))
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
                s.settimeout(0.2)
                if case % 2:
                    s.sendall(auth)
                try:
                    s.sendall(bytes(body))
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
                except OSError:
                    pass  # a reset or a silent server both end the case
            self.assertIsNone(self.server.proc.poll(), "case %d ended the server" % case)
        c = self.conn().login().client
        self.assertEqual(c.Ping(), 1)
        self.assertEqual(c.Get("mangle/keep").data, keep)


class Tls(Suite, RpcCalls):
    @classmethod
    def make_tls(cls):
        cert = os.path.join(cls.root, "cert.pem")
        key = os.path.join(cls.root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        cls.ca = cert
        return cert, key

    def test_started_with_tls(self):
        self.assertIn("operating services start tls[127.0.0.1:%d]" % self.server.port, self.server.output())

    def test_a_plain_client_gets_no_answer(self):
        c = Conn(self.server.port)
        self.addCleanup(c.close)
        with self.assertRaises((TTransport.TTransportException, ConnectionError, EOFError)):
            c.client.Ping()


class Restart(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        self.server = Server(self.root)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.server.kill)

    def test_every_file_is_read_back_after_a_restart(self):
        self.server.start()
        c = Conn(self.server.port).login()
        files = {}
        for i in range(200):
            body = os.urandom(1 + (i * 97) % 5000) if i % 3 else (b"repeated content " * (i % 7 + 1))
            path = "restart/%03d/%s" % (i % 10, i)
            compress = (None, 0, 1, 2, 3, 11)[i % 6]
            ack = c.client.Append(KivFile(body, path, compress))
            self.assertTrue(ack.ok, (path, ack))
            files[path] = body
        self.assertEqual(code(c.client.Rename("restart/000/0", "restart/renamed")), 0)
        files["restart/renamed"] = files.pop("restart/000/0")
        self.assertEqual(code(c.client.Delete("restart/001/1")), 0)
        del files["restart/001/1"]
        c.close()
        node_id = read_keystore(self.server.keystore).other["KIVUUID"]
        self.assertEqual(self.server.stop(), 0)

        self.server.start()
        c = Conn(self.server.port).login()
        for path, body in files.items():
            self.assertEqual(c.client.Get(path).data, body, path)
        self.assertIsNone(c.client.Get("restart/000/0").data)
        self.assertIsNone(c.client.Get("restart/001/1").data)
        c.close()
        self.assertEqual(read_keystore(self.server.keystore).other["KIVUUID"], node_id)
        self.assertIn("uuid[%s]" % node_id, self.server.output())
        self.assertEqual(self.server.stop(), 0)


class Crash(unittest.TestCase):
    """kill -9 while clients append and overwrite with sync on: no acknowledged write is lost."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        self.server = Server(self.root, settings={"sync": True})
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.server.kill)

    def test_acknowledged_writes_survive_kill_9(self):
        import random
        import threading
        rng = random.Random(1214)
        acked = {}    # path -> the bytes of its last acknowledged append
        pending = {}  # path -> bytes sent and not (yet) acknowledged
        lock = threading.Lock()

        def writer(n, stop):
            try:
                c = Conn(self.server.port).login()
                mine = random.Random(n)
                i = 0
                while not stop.is_set():
                    path = "crash/%d/%d" % (n, mine.randrange(40))  # paths come back: overwrites
                    body = (b"shared %d " % (i % 5)) * 20 if i % 4 == 0 else os.urandom(mine.randint(1, 6000))
                    with lock:
                        pending[path] = body
                    ack = c.client.Append(KivFile(body, path))
                    with lock:
                        del pending[path]
                        if ack.ok:
                            acked[path] = body
                    i += 1
            except Exception:  # the server was killed under it
                pass

        for round in range(3):
            self.server.start()
            stop = threading.Event()
            threads = [threading.Thread(target=writer, args=(round * 10 + n, stop)) for n in range(4)]
            for t in threads:
                t.start()
            # The kill comes at a random moment once this round's writers have
            # had an answer, however slowly a busy machine lets them start.
            before = len(acked)
            end = time.time() + 300
            while time.time() < end:
                with lock:
                    if len(acked) > before:
                        break
                time.sleep(0.05)
            time.sleep(rng.random())
            self.server.kill()
            stop.set()
            for t in threads:
                t.join(30)
            self.assertGreater(len(acked), 0)

            self.server.start()
            c = Conn(self.server.port).login()
            for path, body in acked.items():
                got = c.client.Get(path).data
                if path in pending:
                    # The append in flight at the kill may or may not have been stored.
                    self.assertIn(got, (body, pending[path]), path)
                    acked[path] = got
                else:
                    self.assertEqual(got, body, path)
            for path, body in pending.items():
                if path not in acked:
                    self.assertIn(c.client.Get(path).data, (None, body), path)
            pending.clear()
            c.close()
            self.server.kill()


class Start(unittest.TestCase):
    def served_connections(self, port, n):
        """`n` connections that the server serves (closed at the test's end)."""
        served = []
        deadline = time.time() + 30
        while len(served) < n and time.time() < deadline:  # the start's probe may still hold a place
            c = Conn(port)
            self.addCleanup(c.close)
            try:
                self.assertEqual(c.client.Ping(), 1)
                served.append(c)
            except TApplicationException:
                time.sleep(0.05)
        self.assertEqual(len(served), n)
        return served

    def test_bare_port_fails_the_start(self):
        root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, root, True)
        server = Server(root, opaddr="5122")
        server.start(wait=False)
        self.addCleanup(server.kill)
        self.assertEqual(server.wait(), 1)
        self.assertIn("operating services start failed: ", server.output())

    def refused_after_two(self, settings):
        """A server with `settings`, two connections it serves, and the message
        of the exception that refuses a third one."""
        root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, root, True)
        server = Server(root, settings=settings)
        server.start()
        self.addCleanup(server.kill)
        served = self.served_connections(server.port, 2)
        refused = Conn(server.port)
        self.addCleanup(refused.close)
        with self.assertRaises(TApplicationException) as caught:
            refused.client.Ping()
        return server, served, caught.exception.message

    def test_past_the_connection_cap_a_stock_client_is_refused_clearly(self):
        server, served, message = self.refused_after_two({"rpc.maxconns": 2, "rpc.maxconnsperaddr": 2})
        self.assertEqual(message, "too many connections: the server serves at most 2 at once; try again later")
        for c in served:
            self.assertEqual(c.login().client.Ping(), 1)
        self.assertEqual(server.stop(), 0)

    def test_one_address_holds_half_the_connections_and_another_is_served(self):
        server, _, message = self.refused_after_two({"rpc.maxconns": 4})
        self.assertEqual(message, "too many connections from 127.0.0.1: the server serves "
                         "at most 2 from one address at once; try again later")
        other = Conn(server.port, source="127.0.0.2")
        self.addCleanup(other.close)
        self.assertEqual(other.login().client.Ping(), 1)
        self.assertEqual(server.stop(), 0)

    def test_no_operating_address(self):
        root = tempfile.mkdtemp(prefix="kive2e_", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, root, True)
        server = Server(root, opaddr=" ")
        server.start(wait=False)
        self.addCleanup(server.kill)
        deadline = time.time() + 30
        while "no operating services" not in server.output() and time.time() < deadline:
            self.assertIsNone(server.proc.poll(), server.output())
            time.sleep(0.05)
        self.assertIn("no operating services", server.output())
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    suite = {"plain": Plain, "tls": Tls, "restart": Restart, "crash": Crash, "start": Start}[ARGS.suite]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)

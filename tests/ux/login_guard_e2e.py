#!/usr/bin/python3
"""Failed logins and account changes against a running kiv, with real peers: the
console's form and header credentials through http.client, RPC through the
stock Thrift client, each from its own loopback address (127.0.0.x), so that
the server sees several clients.

- Guessing from one address never makes the right password fail from another,
  before and after a restart, while the guessing address stays bound; guessing
  spread over many addresses only slows the account.
- An account change (a new password, a demotion, a deletion) reaches RPC
  connections that authenticated as that account before it.

usage: login_guard_e2e.py --kiv <kiv binary> --genpy <generated Thrift code> [unittest arguments]
"""
import argparse
import http.client
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_peer import Curl, Server, tempdir  # noqa: E402
import kivrun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--genpy", required=True)
ARGS, REST = parser.parse_known_args()
kivrun.use_genpy(ARGS.genpy)

from kivrpc import KivIface  # noqa: E402
from kivrpc.ttypes import KivAuth, KivFile  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

# What a closed connection looks like to the stock client.
CLOSED = (TTransport.TTransportException, ConnectionError, EOFError)


class Rpc:
    """A stock Thrift client connected from `source`."""

    def __init__(self, port, source):
        raw = socket.socket()
        raw.settimeout(30)
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        sock = TSocket.TSocket()
        sock.setHandle(raw)
        self.transport = TTransport.TBufferedTransport(sock)
        self.client = KivIface.Client(TCompactProtocol.TCompactProtocol(self.transport))

    def auth(self, name, pwd):
        """(code, info): (0, None) when it succeeded."""
        ack = self.client.Auth(KivAuth(name, pwd))
        return (0, None) if ack.ok else (ack.error.code, ack.error.info)

    def close(self):
        self.transport.close()


def wait_started(port):
    """Returns once the store serves writes: one that waited 10 s for a start
    still under way is answered 5104, as a busy machine may make it."""
    c = Rpc(port, "127.0.0.1")
    try:
        assert c.auth("root", "root-pw") == (0, None)
        ack = kivrun.once_started(lambda: c.client.Delete("started/probe"))
        assert ack.error.code == 4106, ack  # not there: the store answered
    finally:
        c.close()


def ack_code(ack):
    return 0 if ack.ok else ack.error.code


class Base(unittest.TestCase):
    """One server with the administrator root, its console and its RPC port."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempdir("login_guard_")
        cls.rpc_port = kivrun.free_ports(1)[0]
        cls.server = Server(ARGS.kiv, cls.dir, {"adminusername": "root", "adminpassword": "root-pw",
                                                "opaddr": "127.0.0.1:%d" % cls.rpc_port}).start()
        kivrun.wait_for_port(cls.rpc_port, cls.server.proc, "kiv rpc")
        wait_started(cls.rpc_port)
        cls.admin = Curl(cls.server, cls.dir, "admin")
        assert cls.admin.login("root", "root-pw").status == 302

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def restart(self):
        self.server.stop()
        self.server.start()
        kivrun.wait_for_port(self.rpc_port, self.server.proc, "kiv rpc")
        wait_started(self.rpc_port)

    def http(self, source, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60, source_address=(source, 0))
        try:
            conn.request(method, path, body, headers or {})
            r = conn.getresponse()
            r.read()
            return r.status, r.getheader("Retry-After")
        finally:
            conn.close()

    def form(self, source, name, pwd):
        """The console's login form: 302 in, 200 wrong, 429 refused unchecked."""
        return self.http(source, "POST", "/login", "type=1&name=%s&pwd=%s" % (name, pwd),
                         {"Content-Type": "application/x-www-form-urlencoded"})

    def header(self, source, name, pwd):
        """An upload with header credentials: 200 stored, 401 wrong, 429 refused unchecked."""
        body = b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n"
        return self.http(source, "POST", "/append/guard/x", body,
                         {"Content-Type": "multipart/form-data; boundary=b", "username": name, "password": pwd})

    def rpc_auth(self, source, name, pwd):
        c = Rpc(self.rpc_port, source)
        try:
            return c.auth(name, pwd)
        finally:
            c.close()

    def rpc(self, source, name, pwd):
        """An RPC connection authenticated as `name`."""
        c = Rpc(self.rpc_port, source)
        self.addCleanup(c.close)
        self.assertEqual(c.auth(name, pwd), (0, None))
        return c.client

    def put_account(self, name, pwd, type_):
        self.assertEqual(self.admin.request("/init?type=1", data={"adminName": name, "adminPwd": pwd,
                                                                   "adminType": type_}).status, 302)

    def del_account(self, name):
        self.assertEqual(self.admin.request("/init?type=2", data={"adminName": name}).status, 302)


class Guesser:
    """Wrong passwords for one account from one address, in turn by header
    credentials, the form and RPC Auth, about four a second, until stopped.
    Keeps each answer: ("checked", path) or ("refused", path, detail)."""

    def __init__(self, test, source, name):
        self.test, self.source, self.name = test, source, name
        self.answers = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        attempts = [self.header_attempt, self.form_attempt, self.rpc_attempt]
        n = 0
        while not self.stop_flag.is_set():
            try:
                self.answers.append(attempts[n % 3]())
            except OSError as e:  # the server restarting
                self.answers.append(("error", str(e)))
            n += 1
            self.stop_flag.wait(0.25)

    def header_attempt(self):
        status, retry = self.test.header(self.source, self.name, "guess")
        return ("refused", "header", retry) if status == 429 else ("checked", "header", status)

    def form_attempt(self):
        status, retry = self.test.form(self.source, self.name, "guess")
        return ("refused", "form", retry) if status == 429 else ("checked", "form", status)

    def rpc_attempt(self):
        code, info = self.test.rpc_auth(self.source, self.name, "guess")
        return ("checked", "rpc", code, info) if info == "verification fail" else ("refused", "rpc", code, info)

    def wait_refused(self, timeout=60):
        end = time.time() + timeout
        while time.time() < end and not any(a[0] == "refused" for a in self.answers):
            time.sleep(0.05)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return list(self.answers)


class OneAddressGuessing(Base):
    def check_bound(self, answers, seconds):
        """The guessing address was checked a handful of times, then waited; every
        refusal said it was not checked and when to try again."""
        checked = [a for a in answers if a[0] == "checked"]
        refused = [a for a in answers if a[0] == "refused"]
        self.assertTrue(all(a[2] in (401, 200, 4102) for a in checked), checked)
        # Five free failures, then one per lock: 1, 2, 4, 8, 16, 30, 30 ... s.
        bound = 5 + 5 + int(seconds // 30) + 1
        self.assertLessEqual(len(checked), bound, answers)
        self.assertGreater(len(refused), 0, answers)
        for a in refused:
            if a[1] == "rpc":
                self.assertEqual(a[2], 4102, a)
                self.assertRegex(a[3], r"^not checked: .*try again in [1-9][0-9]* s$")
            else:
                self.assertRegex(a[2] or "", r"^[1-9][0-9]*$", a)

    def right_password_from(self, sources):
        for source in sources:
            with self.subTest(source=source):
                self.assertEqual(self.header(source, "root", "root-pw"), (200, None))
                self.assertEqual(self.rpc_auth(source, "root", "root-pw"), (0, None))
                self.assertEqual(self.form(source, "root", "root-pw"), (302, None))

    def test_the_right_password_passes_from_other_addresses_before_and_after_a_restart(self):
        started = time.time()
        guesser = Guesser(self, "127.0.0.2", "root")
        guesser.wait_refused()
        for _ in range(3):  # the guessing address is locked: a second and a third address get in
            self.right_password_from(["127.0.0.3", "127.0.0.4"])
            time.sleep(2)
        self.check_bound(guesser.stop(), time.time() - started)

        # After a restart no address is known: the same holds.
        self.restart()
        started = time.time()
        guesser = Guesser(self, "127.0.0.2", "root")
        guesser.wait_refused()
        for _ in range(3):
            self.right_password_from(["127.0.0.3", "127.0.0.5"])
            time.sleep(2)
        self.check_bound(guesser.stop(), time.time() - started)
        self.assertNotIn("guess", self.server.output())
        self.assertNotIn("root-pw", self.server.output())


class SpreadGuessing(Base):
    def test_guessing_spread_over_addresses_never_keeps_the_owner_out(self):
        # A browser's earlier login: its address is the owner's.
        self.assertEqual(self.form("127.0.0.60", "root", "root-pw"), (302, None))
        stop = threading.Event()
        answers = []

        def guess(source):
            while not stop.is_set():
                answers.append(self.form(source, "root", "guess")[0])
        threads = [threading.Thread(target=guess, args=("127.0.0.%d" % n,)) for n in range(100, 116)]
        for t in threads:
            t.start()
        try:
            deadline = time.time() + 120
            while answers.count(200) < 20:  # more than ten failures of the account
                self.assertLess(time.time(), deadline, answers)
                time.sleep(0.1)
            # The right password from addresses the account never logged in
            # from: slowed by a short wait at most, never refused.
            for n in range(120, 123):
                source = "127.0.0.%d" % n
                self.assertEqual(self.form(source, "root", "root-pw"), (302, None))
                self.assertEqual(self.header(source, "root", "root-pw"), (200, None))
                self.assertEqual(self.rpc_auth(source, "root", "root-pw"), (0, None))
            self.assertEqual(self.form("127.0.0.60", "root", "root-pw"), (302, None))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(set(answers) - {200, 429}, set(), answers)
        self.assertIn('logins of "root" from addresses it has not logged in from wait 1 s', self.server.output())


class AccountChanges(Base):
    """An account change reaches RPC connections authenticated before it, at
    their next call."""

    def test_a_new_password_ends_the_rights_of_connections_made_with_the_old(self):
        self.put_account("pwchange", "old-pw", "1")
        old = self.rpc("127.0.0.70", "pwchange", "old-pw")
        other = self.rpc("127.0.0.70", "root", "root-pw")
        self.assertEqual(ack_code(old.Append(KivFile(b"before", "pw/a"))), 0)
        self.put_account("pwchange", "new-pw", "1")
        with self.assertRaises(CLOSED):
            old.Append(KivFile(b"after", "pw/b"))
        self.assertEqual(self.rpc_auth("127.0.0.70", "pwchange", "old-pw"), (4102, "verification fail"))
        renewed = self.rpc("127.0.0.70", "pwchange", "new-pw")
        self.assertEqual(ack_code(renewed.Append(KivFile(b"renewed", "pw/c"))), 0)
        # Another account's connection is left as it was.
        self.assertEqual(other.Get("pw/c").data, b"renewed")
        self.assertIsNone(other.Get("pw/b").data)
        # The same password stored again changes nothing.
        self.put_account("pwchange", "new-pw", "1")
        self.assertEqual(ack_code(renewed.Delete("pw/a")), 0)

    def test_a_demoted_account_may_only_read_and_a_promoted_one_may_write(self):
        self.put_account("demoted", "d-pw", "1")
        c = self.rpc("127.0.0.71", "demoted", "d-pw")
        self.assertEqual(ack_code(c.Append(KivFile(b"kept", "dm/a"))), 0)
        self.put_account("demoted", "d-pw", "2")
        for ack in (c.Delete("dm/a"), c.Append(KivFile(b"x", "dm/b")), c.Rename("dm/a", "dm/c")):
            self.assertFalse(ack.ok)
            self.assertEqual((ack.error.code, ack.error.info), (4105, "limited authority"))
        self.assertEqual(c.Get("dm/a").data, b"kept")
        self.assertIsNone(c.Get("dm/b").data)
        self.put_account("demoted", "d-pw", "1")
        self.assertEqual(ack_code(c.Delete("dm/a")), 0)
        self.assertIsNone(c.Get("dm/a").data)

    def test_a_deleted_account_keeps_no_connection(self):
        self.put_account("deleted", "x-pw", "2")
        root = self.rpc("127.0.0.72", "root", "root-pw")
        self.assertEqual(ack_code(root.Append(KivFile(b"secret", "del/a"))), 0)
        c = self.rpc("127.0.0.72", "deleted", "x-pw")
        self.assertEqual(c.Get("del/a").data, b"secret")
        self.del_account("deleted")
        with self.assertRaises(CLOSED):
            c.Get("del/a")
        self.assertEqual(self.rpc_auth("127.0.0.72", "deleted", "x-pw"), (4102, "verification fail"))
        self.assertEqual(root.Get("del/a").data, b"secret")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)

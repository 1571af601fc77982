#!/usr/bin/python3
"""Start and stop of the web services in a running kiv: the console address and
its record in the key store, the TLS fallback, the client service switch, the
stop on a signal, a console that cannot listen, and the -debug listener.

usage: webstart_test.py --kiv <kiv> --gen <generated code> [--sanitized]
"""
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

from wirelib import ARGS, REST, Kiv, free_port, http_get, listening, read_keystore, run_tool


def other_address():
    """An address of this machine other than loopback, or none."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))  # no packet is sent
        addr = s.getsockname()[0]
        return None if addr.startswith("127.") else addr
    except OSError:
        return None
    finally:
        s.close()


class WebStart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="webstart", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()

    def kiv(self, settings=None, flags=(), accounts=True, name="s"):
        s = Kiv(os.path.join(self.dir, name), settings, flags, accounts)
        self.servers.append(s)
        return s

    def webaddr(self, s):
        return read_keystore(s.keystore).other.get("webaddr")

    def test_console_address_forms(self):
        # Empty: no console, the rest runs, the account and the record are still made.
        s = self.kiv({"webaddr": "", "init": True}, accounts=False, name="empty").start([])
        s.wait_for(s.rpc_port)
        s.wait_for(s.client_port)
        self.wait_keystore(s, "")
        self.assertIn("admin", read_keystore(s.keystore).admin)
        self.assertNotIn("webAdmin start", s.log())
        self.assertEqual(s.stop(signal.SIGINT), 0)
        # 'abc': refused, nothing listens there, the other services run on.
        s = self.kiv({"webaddr": "abc"}, name="abc").start([])
        s.wait_for(s.rpc_port)
        s.wait_for(s.client_port)
        self.wait_for_log(s, "error format :abc")
        self.assertEqual(self.webaddr(s), "abc")
        rpc = s.rpc()
        self.assertEqual(rpc.client.Ping(), 1)
        rpc.close()
        self.assertEqual(s.stop(), 0)
        # A bare port is recorded with its colon, and the tool finds the console by it.
        port = free_port()
        s = self.kiv({"webaddr": str(port)}, name="bare").start([port])
        self.wait_keystore(s, ":%d" % port)
        code, out = run_tool(["-s", "export", "-o", "m.dump"], s.root)
        self.assertEqual(code, 0)
        self.assertIn("export meta data >>", out)
        self.assertEqual(s.stop(), 0)

    def test_default_console_address(self):
        if listening(6146):
            self.skipTest("port 6146 is taken on this machine")
        s = self.kiv({"webaddr": None}).start([6146])
        self.wait_keystore(s, ":6146")
        self.assertEqual(http_get(6146, "/login")[0], 200)
        self.assertEqual(s.stop(), 0)

    def test_unreadable_certificates_fall_back_to_plain_http(self):
        missing = os.path.join(self.dir, "no-such.pem")
        # The RPC service shares the certificate settings and would end the start: it stays off.
        s = self.kiv({"admin.ssl_certificate": missing, "admin.ssl_certificate_key": missing, "opaddr": ""})
        s.start([s.web_port, s.client_port])
        addr = "127.0.0.1:%d" % s.web_port
        self.wait_for_log(s, "webAdmin start [%s]" % addr)
        log = s.log()
        self.assertLess(log.index("webAdmin start tls [%s]" % addr), log.index("webAdmin start [%s]" % addr))
        self.assertEqual(http_get(s.web_port, "/login")[0], 200)
        s.kill()

    def test_client_service_off_and_interrupt_closes_everything(self):
        s = self.kiv({"listen": -1}).start([])
        s.wait_for(s.rpc_port)
        s.wait_for(s.web_port)
        self.assertFalse(listening(s.client_port))
        self.assertNotIn("client listen", s.log())
        self.assertEqual(s.stop(signal.SIGINT), 0)
        log = s.log()
        self.assertLess(log.index("services closing down"), log.index("services stopped"))
        self.assertEqual(log.count("services stopped"), 1)
        for port in (s.rpc_port, s.web_port):
            self.assertFalse(listening(port), port)

    def test_console_that_cannot_listen_ends_the_process(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        s = self.kiv({"webaddr": "127.0.0.1:%d" % blocker.getsockname()[1]}).start([])
        self.assertEqual(s.proc.wait(timeout=60), 1)
        self.assertIn("webAdmin start failed: ", s.output())

    def test_debug_listener_on_loopback(self):
        port = free_port()
        while len(str(port)) not in (4, 5):
            port = free_port()
        s = self.kiv(flags=["-debug", str(port)]).start()
        s.wait_for(port)
        self.wait_for_log(s, "Debug start[127.0.0.1:%d]" % port)
        status, body = http_get(port, "/debug/pprof/heap")
        if ARGS.sanitized:
            self.assertEqual(status, 501)
        else:
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"heap profile:"), body[:100])
        status, body = http_get(port, "/debug/pprof/profile?seconds=1")
        self.assertEqual(status, 200)
        # A CPU profile in the legacy binary format: header words 0, 3, 0.
        self.assertEqual(body[:24], bytes(8) + (3).to_bytes(8, "little") + bytes(8))
        self.assertEqual(http_get(port, "/debug/pprof/profile?seconds=0")[0], 400)
        self.assertEqual(http_get(port, "/debug/pprof/cmdline")[1].split(b"\0")[1:3], [b"-c", b"kiv.json"])
        other = other_address()
        if other:
            self.assertFalse(listening(port, other))
        s.kill()

    def wait_for_log(self, s, text, deadline=30):
        end = time.time() + deadline
        while text not in s.log():
            if time.time() > end:
                raise AssertionError("no %r in the log:\n%s" % (text, s.log()))
            time.sleep(0.05)

    def wait_keystore(self, s, want, deadline=30):
        end = time.time() + deadline
        while self.webaddr(s) != want:
            if time.time() > end:
                raise AssertionError("webaddr %r, not %r" % (self.webaddr(s), want))
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)

#!/usr/bin/python3
"""What hostile clients can make a running kiv hold, with raw sockets as the
peers and the process's own figures (/proc) as the measure.

bodies:      a login's body past the form limit, a chunked one cut at it, and an
             upload's parts in one temporary file
connections: one client address holds its share of a web port; another is served
memory:      readers that stop reading hold at most the answer budget, on the
             client port, on RPC and on exports; large decoded answers are
             shared out of memory; an address holds its share of the disk;
             exports per account are bounded

usage: hostile_e2e.py --kiv <kiv binary> --genpy <generated code> <bodies|connections|memory>
"""
import argparse
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import kivrun

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--genpy", required=True)
parser.add_argument("suite", choices=["bodies", "connections", "memory"])
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

# Under AddressSanitizer freed memory waits in a quarantine, which the
# server's anonymous memory would count as held: the servers here free at once.
os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                              ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").lstrip(":")

PASSWORD = "hostile-pw"
BOUNDARY = b"e2eboundary"


def start(test, settings=None):
    root = tempfile.mkdtemp(prefix="hostile_", dir=os.getcwd())
    test.addCleanup(shutil.rmtree, root, True)
    k = kivrun.Kiv(ARGS.kiv, root, PASSWORD, settings)
    test.addCleanup(k.stop)
    time.sleep(0.3)  # the start's probe connections have ended
    return k


def file_part(name, content):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n\r\n" %
            (name, name) + content + b"\r\n")


def multipart_post(path, parts, extra=b"", chunked=False):
    """(header, body without its closing boundary) of a multipart POST."""
    body = b"".join(parts)
    head = (b"POST %s HTTP/1.1\r\nHost: x\r\n%sContent-Type: multipart/form-data; boundary=%s\r\n" %
            (path, extra, BOUNDARY))
    if chunked:  # one chunk that never ends
        return head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % (len(body) + 64), body
    return head + b"Content-Length: %d\r\n\r\n" % (len(body) + len(BOUNDARY) + 6), body


def sender(sock, data):
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


class Bodies(unittest.TestCase):
    """A 32 MiB file part and 500 one-byte ones: the first fills the memory the
    parser keeps file parts in, and each of the others used to get a temporary
    file of its own."""
    PARTS = [file_part(b"big", b"b" * (32 << 20))] + [file_part(b"f%d" % i, b"z") for i in range(500)]

    def test_a_login_past_the_form_limit_is_refused_unread(self):
        k = start(self)
        head, body = multipart_post(b"/login", self.PARTS)
        s = kivrun.connect(k.console, timeout=10)
        s.sendall(head)  # the body never comes
        self.assertEqual(kivrun.status_line(s), "HTTP/1.1 413 Payload Too Large")

    def test_a_chunked_login_is_cut_at_the_form_limit(self):
        k = start(self)
        before = k.descriptors()
        head, body = multipart_post(b"/login", self.PARTS, chunked=True)
        s = kivrun.connect(k.console, timeout=30)
        sending = sender(s, head + body)
        answer = []
        reading = threading.Thread(target=lambda: answer.append(kivrun.status_line(s)), daemon=True)
        reading.start()
        peak_fds, peak_temp = before, 0
        while sending.is_alive() or reading.is_alive():
            peak_fds, peak_temp = max(peak_fds, k.descriptors()), max(peak_temp, k.temp_bytes())
            time.sleep(0.05)
        self.assertEqual(peak_temp, 0, "no temporary file before a login")
        self.assertLessEqual(peak_fds, before + 2, "the connection's descriptor, no more")
        self.assertRegex(answer[0], r"^HTTP/1\.1 ")  # answered once the read failed at the limit

    def test_an_upload_keeps_its_parts_in_one_temporary_file(self):
        k = start(self, {"data.maxsize": 65536})
        before = k.sockets_and_unnamed_files()
        auth = b"username: %s\r\npassword: %s\r\n" % (kivrun.ACCOUNT.encode(), PASSWORD.encode())
        head, body = multipart_post(b"/append/big.bin", self.PARTS, extra=auth)
        s = kivrun.connect(k.console)
        s.sendall(head + body)  # all but the closing boundary: the parts are held
        temp = kivrun.settled(k.temp_bytes, at_least=450)
        self.assertEqual(k.sockets_and_unnamed_files() - before, 2, "the connection and one temporary file")
        self.assertGreaterEqual(temp, 450)  # the one-byte parts but the last, still open
        self.assertLessEqual(temp, 500)
        s.sendall(b"--" + BOUNDARY + b"--\r\n")
        self.assertEqual(kivrun.status_line(s), "HTTP/1.1 200 OK")


class Connections(unittest.TestCase):
    def test_one_address_holds_its_share_and_another_is_served(self):
        k = start(self, {"http.maxconnsperaddr": 8})
        for port in (k.client, k.console):
            held = [kivrun.connect(port) for _ in range(8)]
            extra = kivrun.connect(port, timeout=10)
            self.assertEqual(kivrun.status_line(extra), "closed")
            other = kivrun.connect(port, source="127.0.0.2")
            other.sendall(b"GET /nothing.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(kivrun.status_line(other), r"^HTTP/1\.1 (404|302) ")
            held[0].sendall(b"GET /nothing.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(kivrun.status_line(held[0]), r"^HTTP/1\.1 (404|302) ")
            for s in held + [extra, other]:
                s.close()


def read_answer(s):
    """(status, body) of one answer read to the end of the connection."""
    data = b""
    while True:
        got = s.recv(1 << 20)
        if not got:
            break
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def rpc_client(port):
    from kivrpc import KivIface
    from kivrpc.ttypes import KivAuth
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(60000)
    transport = TTransport.TBufferedTransport(sock)
    client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
    transport.open()
    assert client.Auth(KivAuth(kivrun.ACCOUNT, PASSWORD)).ok
    return client, transport


def rpc_get(port, name):
    client, transport = rpc_client(port)
    try:
        return client.Get(name).data
    finally:
        transport.close()


def unread_rpc_get(port, name):
    """An authenticated RPC connection that sends Get of `name` and never reads
    the reply (its socket stays open with a small receive window)."""
    client, transport = rpc_client(port)
    s = transport._TBufferedTransport__trans.handle
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.send_Get(name)
    return s


class Memory(unittest.TestCase):
    """Readers that never read, each with a small receive window, one after
    another; a compressible 8 MiB file is decoded for each answer."""
    BUDGET_MIB = 32
    SLACK_MIB = 32  # thread stacks, buffers, one answer being decoded
    BIG = (b"an answer that stays in memory while its reader sleeps. " * 160000)[:8 << 20]

    def stored(self):
        k = start(self, {"http.answermemory": self.BUDGET_MIB, "data.maxsize": 16384})
        k.store([("big.txt", self.BIG), ("small.txt", b"small")])
        warm = kivrun.connect(k.client)  # the first answers' threads and buffers
        warm.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        kivrun.status_line(warm)
        return k

    def stall(self, k, open_reader, n):
        """`n` readers from open_reader(), one after another; once the server's
        anonymous memory has settled, checks what it grew by. The readers."""
        before = kivrun.settled(lambda: k.status_mib("RssAnon"))
        readers = []
        for _ in range(n):
            readers.append(open_reader())
            time.sleep(0.2)
        grown = kivrun.settled(lambda: k.status_mib("RssAnon")) - before
        self.assertLessEqual(grown, self.BUDGET_MIB + self.SLACK_MIB)
        return readers

    def test_stalled_readers_of_a_large_file_share_one_decoded_copy_out_of_memory(self):
        k = self.stored()

        def reader():
            s = kivrun.connect(k.client, rcvbuf=4096)
            s.sendall(b"GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
            return s
        stalled = self.stall(k, reader, 16)
        # One decoded copy in one temporary file, whatever the number of readers.
        self.assertLessEqual(k.temp_bytes(), len(self.BIG))
        other = kivrun.connect(k.client, source="127.0.0.2")
        other.sendall(b"GET /big.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(read_answer(other), (200, self.BIG))
        firsts = [kivrun.status_line(s) for s in stalled]
        self.assertEqual(firsts, ["HTTP/1.1 200 OK"] * len(stalled))

    def test_one_address_holds_its_share_of_the_disk_and_another_is_served(self):
        k = start(self, {"http.answermemory": self.BUDGET_MIB, "answer.disk": 32, "data.maxsize": 16384})
        files = [("f%d.txt" % i, bytes([65 + i]) * 64 + self.BIG[64:]) for i in range(3)]
        k.store(files)
        held = []
        for name, _ in files[:2]:  # the first alone, larger than the quarter; the second past it
            s = kivrun.connect(k.client, rcvbuf=4096)
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
            held.append(kivrun.status_line(s))
            held.append(s)
        self.assertEqual(held[0], "HTTP/1.1 200 OK")
        self.assertEqual(held[2], "HTTP/1.1 503 Service Unavailable")
        other = kivrun.connect(k.client, source="127.0.0.2")
        other.sendall(b"GET /f2.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(read_answer(other), (200, files[2][1]))

    def test_two_downloads_of_a_file_larger_than_the_memory_budget_both_succeed(self):
        k = start(self, {"http.answermemory": 4, "data.maxsize": 16384})
        k.store([("big.txt", self.BIG)])
        got = []

        def download():
            s = kivrun.connect(k.client)
            s.sendall(b"GET /big.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got.append(read_answer(s))
        threads = [threading.Thread(target=download) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(got, [(200, self.BIG)] * 2)

    def test_unread_rpc_gets_share_one_decoded_copy_and_another_client_is_answered(self):
        k = self.stored()
        # The replies go out from the one decoded copy: no reply is copied into
        # the process's memory while its reader sleeps.
        socks = self.stall(k, lambda: unread_rpc_get(k.rpc, "big.txt"), 20)
        self.assertEqual(rpc_get(k.rpc, "big.txt"), self.BIG)
        for s in socks:
            s.close()

    def test_stalled_exports_hold_at_most_the_budget_and_an_account_runs_four(self):
        k = self.stored()

        def reader():
            s = kivrun.connect(k.console, rcvbuf=4096)
            self.assertIn(b" 101 ", kivrun.ws_open(s, k.console, "/exportfile", kivrun.ACCOUNT, PASSWORD))
            s.sendall(kivrun.ws_binary(struct.pack(">qq", 1, 2)))  # both files
            return s
        exports = self.stall(k, reader, 6)
        # Past the account's four, or with no room for its record, an export
        # is answered {2} at once.
        refused = 0
        for s in exports:
            s.settimeout(5)
            try:
                refused += s.recv(3) == b"\x82\x01\x02"
            except socket.timeout:
                pass
        self.assertGreaterEqual(refused, 2)


SUITES = {"bodies": Bodies, "connections": Connections, "memory": Memory}

if __name__ == "__main__":
    suite = unittest.TestLoader().loadTestsFromTestCase(SUITES[ARGS.suite])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

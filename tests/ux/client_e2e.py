#!/usr/bin/python3
"""End-to-end tests of the client file service of a running kiv.

Files are stored through the RPC service with the stock Thrift client generated
for the RPC tests (python3-thrift, compact protocol) and read back over HTTP with
Python's http.client and curl. Markdown answers are compared with the cmark
command-line tool, image answers are measured with ImageMagick's identify. Each
server runs in a temporary directory on free loopback ports.

usage: client_e2e.py --kiv <kiv binary> --genpy <generated code> <reads|start|markdown>
"""
import argparse
import http.client
import json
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

import kivrun

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
parser.add_argument("--genpy", required=True)
parser.add_argument("suite", choices=["reads", "start", "markdown"])
ARGS = parser.parse_args()
kivrun.use_genpy(ARGS.genpy)

PASSWORD = "root-pw"
# Seconds an answer may take before the test gives up on it: a stall, not a
# speed, since a busy machine may give the server little of its CPU.
ANSWER_WAIT = 300


class Server:
    """One kiv process in a directory of its own: RPC on one free port, the client
    file service on another (or on `listen` when given), the console off."""

    def __init__(self, root, listen=None, settings=None):
        self.root = root
        self.rpc_port, port = kivrun.free_ports(2)
        self.port = listen if listen is not None else port
        data = os.path.join(root, "data")
        conf = {"data.dir": data, "filesize": 8, "opaddr": "127.0.0.1:%d" % self.rpc_port, "webaddr": "",
                "listen": self.port}
        conf.update(settings or {})
        with open(os.path.join(root, "kiv.json"), "w") as f:
            json.dump(conf, f)
        kivrun.write_keystore(os.path.join(data, "logs", "keystore.tdb"), PASSWORD)
        self.out = os.path.join(root, "out")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([ARGS.kiv, "-c", "kiv.json"], cwd=root, stdout=out,
                                         stderr=subprocess.STDOUT)

    def wait_for(self, port):
        try:
            kivrun.wait_for_port(port, self.proc, "kiv")
        except AssertionError as e:
            raise AssertionError("%s:\n%s" % (e, self.output()))

    def wait_for_line(self, text, deadline=60):
        end = time.time() + deadline
        while text not in self.output():
            if time.time() > end or self.proc.poll() is not None:
                raise AssertionError("no line %r:\n%s" % (text, self.output()))
            time.sleep(0.05)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def get(self, uri):
        """get() of `uri` here; a request that fails says whether the server
        still runs and the end of what it printed (a sanitizer's report)."""
        try:
            return get(self.port, uri)
        except (OSError, http.client.HTTPException) as e:
            state = "runs" if self.proc.poll() is None else "ended with %s" % self.proc.returncode
            raise AssertionError("GET %s: %r; the server %s; it printed:\n%s"
                                 % (uri, e, state, self.output()[-8000:])) from e

    def store(self, files):
        kivrun.store(self.rpc_port, PASSWORD, files.items())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_server(test, **kw):
    root = tempfile.mkdtemp(prefix="uxe2e_", dir=os.getcwd())
    test.addCleanup(shutil.rmtree, root, True)
    server = Server(root, **kw)
    test.addCleanup(server.kill)
    return server


def get(port, uri, method="GET", tls_ca=None):
    """(status, headers as a dict with lower-case names, body) of one request."""
    if tls_ca:
        ctx = ssl.create_default_context(cafile=tls_ca)
        conn = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=ANSWER_WAIT)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_WAIT)
    try:
        conn.request(method, uri)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def cmark(md):
    return subprocess.run(["cmark", "--unsafe"], input=md, capture_output=True, check=True).stdout


def identify(data):
    """(format, width, height) as ImageMagick's identify reads the bytes."""
    out = subprocess.run(["identify", "-format", "%m %w %h", "-"], input=data, capture_output=True,
                         check=True).stdout.decode().split()
    return out[0], int(out[1]), int(out[2])


def make_jpeg(width, height):
    return subprocess.run(["convert", "-size", "%dx%d" % (width, height), "gradient:red-blue", "jpeg:-"],
                          capture_output=True, check=True).stdout


MD = b"# Read me\n\n<div class=\"raw\">kept</div>\n\n| a | b |\n|---|---|\n\n*x*\n"
JPEG = None  # made once by Reads.setUpClass
OCTET = "application/octet-stream"

FILES = {
    "docs/a b.md": MD,
    "a.JPG": b"not really a jpeg",
    "a.txt": b"plain text",
    "a b.txt": b"blank in the name",
    "a+b.txt": b"plus in the name",
    "bad%zz.txt": b"a malformed escape in the name",
    ".profile": b"profile",
    "noext": b"no extension",
    "dir.d/readme": b"dotted directory",
    "?x": b"question mark name",
    "a": b"no extension either",
    "r.md": MD,
    "/slash.txt": b"stored with a leading slash",
    "img.jpg": None,  # JPEG
}

# (request URI, status, Content-Type, body: bytes, None for the stored bytes of the
# name, or a function of the body returning an error text or None)
CASES = [
    ("/docs/a%20b.md", 200, "text/markdown", None),
    ("/docs/a+b.md", 200, "text/markdown", MD),          # '+' is a blank in a name
    ("/a+b.txt", 200, "text/plain", b"blank in the name"),
    ("/a%2Bb.txt", 200, "text/plain", b"plus in the name"),
    ("/bad%zz.txt", 200, "text/plain", b"a malformed escape in the name"),  # not unescaped: the raw name
    ("/a.txt?txt%zz", 200, OCTET, b"plain text"),        # the query is not unescaped
    ("/a.JPG", 200, "image/jpeg", None),
    ("/.profile", 200, OCTET, None),                     # no type chosen: the default
    ("/noext", 200, OCTET, None),
    ("/dir.d/readme", 200, OCTET, None),
    ("/a.txt?", 200, OCTET, b"plain text"),              # a query: the extension is not consulted
    ("/?x", 200, OCTET, b"question mark name"),          # '?' first is part of the name
    ("/a.txt?txt/gbk", 200, "text/plain;charset=GBK", b"plain text"),
    ("/a.txt?txt/charset=utf-8", 200, "text/plain;charset=utf-8", b"plain text"),
    ("/a.txt?gbk", 200, "charset=GBK", b"plain text"),
    ("/a.txt?foo/utf-8", 200, "charset=UTF-8", b"plain text"),
    ("/a.txt?foo", 200, OCTET, b"plain text"),
    ("/a.txt?HTML", 200, "text/html", b"plain text"),    # asked for: served as asked
    ("/a?Content-Type=image/png", 200, "image/png", b"no extension either"),
    ("/a?content-type=", 200, OCTET, b"no extension either"),
    ("/a.txt?Mode/1/w/10", 200, "charset=1/W/10", b"plain text"),  # capital M: a content-type mode
    ("/r.md?md2html/1", 200, "text/html", cmark(MD)),
    ("/r.md?md2html", 200, "text/html", b"<html><body>" + cmark(MD) + b"</body></html>"),
    ("/r.md?md2html/0", 200, "text/html", b"<html><body>" + cmark(MD) + b"</body></html>"),
    ("/r.md?md2html/0/html/utf-8", 200, "text/html;charset=UTF-8",
     b"<html><body>" + cmark(MD) + b"</body></html>"),
    ("/r.md?md2html/1/", 200, OCTET, cmark(MD)),
    ("/slash.txt?mode/1/w/10", 200, OCTET, b"stored with a leading slash"),  # the prefix.slash retry
    ("/slash.txt", 200, "text/plain", b"stored with a leading slash"),
    ("/a.txt?imageView2/1/w/200/h/100", 200, OCTET, b"plain text"),         # not an image: unchanged
    ("/absent.txt", 404, None, b""),
    ("/", 404, None, b""),
]


class Reads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="uxe2e_", dir=os.getcwd())
        cls.jpeg = make_jpeg(640, 480)
        cls.server = Server(cls.root, settings={"prefix.slash": True})
        cls.server.wait_for(cls.server.rpc_port)
        cls.server.wait_for(cls.server.port)
        cls.server.store({k: (v if v is not None else cls.jpeg) for k, v in FILES.items()})

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        shutil.rmtree(cls.root, True)

    def test_edge_cases(self):
        for uri, status, ctype, body in CASES:
            with self.subTest(uri=uri):
                got_status, headers, got = get(self.server.port, uri)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("content-type"), ctype)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                if body is None:
                    name = uri[1:].split("?")[0].replace("%20", " ")
                    body = FILES[name]
                self.assertEqual(got, body)
                self.assertEqual(int(headers.get("content-length", -1)), len(body))

    def test_the_servers_own_refusals_say_nosniff_too(self):
        cases = [
            (b"GET /a.txt HTTP/1.1\r\n\r\n", 400),                                  # no Host
            (b"GET http://[bad/ HTTP/1.1\r\nHost: h\r\n\r\n", 400),                # a target that does not parse
            (b"GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Long: " + b"x" * (100 << 10) + b"\r\n\r\n", 431),
            (b"GET /absent HTTP/1.1\r\nHost: h\r\n\r\n", 404),
        ]
        for request, status in cases:
            with self.subTest(request=request[:40]):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=ANSWER_WAIT) as s:
                    s.sendall(request)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        more = s.recv(65536)
                        if not more:
                            break
                        answer += more
                head = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
                self.assertEqual(int(head[0].split()[1]), status, head)
                fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in head[1:])}
                self.assertEqual(fields.get("x-content-type-options"), "nosniff", head)

    def test_curl_sends_the_path_as_written(self):
        out = subprocess.run(["curl", "-s", "--path-as-is", "-D", "-", "http://127.0.0.1:%d/docs/a%%20b.md"
                              % self.server.port], capture_output=True, check=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b"200", head.split(b"\r\n")[0])
        self.assertIn(b"content-type: text/markdown", head.lower())
        self.assertEqual(body, MD)

    def test_image_query(self):
        status, headers, body = get(self.server.port, "/img.jpg?imageView2/1/w/200/h/100")
        self.assertEqual(status, 200)
        self.assertEqual(identify(body), ("JPEG", 200, 100))
        self.assertEqual(headers.get("content-type"), "image/jpeg")  # the sniffed type of the new bytes
        self.assertEqual(identify(get(self.server.port, "/img.jpg")[2]), ("JPEG", 640, 480))
        status, headers, body = get(self.server.port, "/img.jpg?mode/0/w/100/f/png")
        self.assertEqual(identify(body), ("PNG", 100, 75))
        self.assertEqual(headers.get("content-type"), "image/png")

    def test_head_answers_headers_only(self):
        status, headers, body = get(self.server.port, "/a.txt", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers.get("content-type"), "text/plain")
        self.assertEqual(headers.get("content-length"), str(len(b"plain text")))

    def test_other_methods_read_too(self):
        self.assertEqual(get(self.server.port, "/a.txt", method="POST")[2], b"plain text")

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=ANSWER_WAIT)
        self.addCleanup(conn.close)
        for i in range(50):
            conn.request("GET", "/a.txt" if i % 2 else "/absent")
            r = conn.getresponse()
            self.assertEqual(r.read(), b"plain text" if i % 2 else b"")


class Start(unittest.TestCase):
    def test_no_prefix_slash_no_retry(self):
        server = start_server(self)
        server.wait_for(server.rpc_port)
        server.wait_for(server.port)
        server.store({"/slash.txt": b"x"})
        self.assertEqual(get(server.port, "/slash.txt")[0], 404)
        self.assertEqual(get(server.port, "//slash.txt")[2], b"x")
        server.wait_for_line("client listen [:%d]" % server.port)
        self.assertEqual(server.stop(), 0)

    def test_tls_and_the_plain_fallback(self):
        root = tempfile.mkdtemp(prefix="uxtls_", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, root, True)
        cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        server = start_server(self, settings={"ssl_certificate": cert, "ssl_certificate_key": key})
        server.wait_for(server.rpc_port)
        server.wait_for(server.port)
        server.store({"t.txt": b"over tls"})
        status, headers, body = get(server.port, "/t.txt", tls_ca=cert)
        self.assertEqual((status, headers.get("content-type"), body), (200, "text/plain", b"over tls"))
        server.wait_for_line("client start tls [:%d]" % server.port)
        self.assertNotIn("client listen [", server.output())

        # Unreadable certificate files: the same address answers plain HTTP.
        plain = start_server(self, settings={"ssl_certificate": cert + ".missing", "ssl_certificate_key": key})
        plain.wait_for(plain.port)
        plain.wait_for_line("client listen [:%d]" % plain.port)
        out = plain.output()
        self.assertLess(out.index("client start tls [:%d]" % plain.port), out.index("client listen [:%d]" % plain.port))
        self.assertEqual(get(plain.port, "/none")[0], 404)

    def test_maxside_caps_the_query_not_the_image(self):
        server = start_server(self, settings={"maxside": 100})
        server.wait_for(server.rpc_port)
        server.wait_for(server.port)
        server.store({"pano.jpg": make_jpeg(300, 20), "wide.jpg": make_jpeg(100, 50)})
        for uri, want in [
            ("/pano.jpg?mode/0/w/60", ("JPEG", 60, 4)),        # a panorama longer than "maxside"
            ("/pano.jpg?mode/0/w/500", ("JPEG", 100, 6)),      # the query's width is capped at 100
            ("/wide.jpg?mode/0/s/100x100", ("JPEG", 200, 100)),  # covering 100 x 100 takes 200 x 100
        ]:
            with self.subTest(uri=uri):
                status, _, body = get(server.port, uri)
                self.assertEqual((status, identify(body)), (200, want))

    def test_negative_listen_keeps_the_service_off(self):
        server = start_server(self, listen=-1)
        server.wait_for(server.rpc_port)
        time.sleep(1.5)  # the client service starts after the RPC service
        self.assertNotIn("client start", server.output())
        self.assertNotIn("client listen", server.output())
        self.assertEqual(server.stop(), 0)

    def test_port_in_use_fails_the_start(self):
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        self.addCleanup(busy.close)
        server = start_server(self, listen=busy.getsockname()[1])
        self.assertEqual(server.proc.wait(timeout=60), 1)
        self.assertIn("client start failed: ", server.output())


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return 0


def ordinary_markdown(size):
    parts, n, i = [], 0, 0
    while n < size:
        part = ("## Part %d\n\nProse with *emphasis*, **strength**, `code`, a [link](/l/%d) and <b>raw</b>.\n\n"
                "- one\n- two\n\n> quote %d\n\n```\ncode %d\n```\n\n" % (i, i, i, i)).encode()
        parts.append(part)
        n += len(part)
        i += 1
    return b"".join(parts)


NESTED = b"![[]()" * 160000
FLOOD = b"*a* " * (5 << 18)


class Markdown(unittest.TestCase):
    """Renderings bounded in CPU and memory, stopped when their client leaves,
    and ordinary documents rendered as the cmark tool does."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="uxe2e_", dir=os.getcwd())
        cls.server = Server(cls.root)
        cls.server.wait_for(cls.server.rpc_port)
        cls.server.wait_for(cls.server.port)
        cls.ordinary = ordinary_markdown(1 << 20)
        cls.server.store({"ordinary.md": cls.ordinary, "nested.md": NESTED, "flood.md": FLOOD})

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        shutil.rmtree(cls.root, True)

    def test_ordinary_documents_render_as_the_cmark_tool_does(self):
        status, headers, body = self.server.get("/ordinary.md?md2html/1")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "text/html")
        self.assertTrue(body == cmark(self.ordinary), "the rendering differs from the cmark tool's")

    def test_a_rendering_past_its_bounds_answers_the_stored_bytes(self):
        pid = self.server.proc.pid
        for name, stored in (("nested.md", NESTED), ("flood.md", FLOOD)):
            with self.subTest(name=name):
                cpu, peak = cpu_seconds(pid), peak_mib(pid)
                status, _, body = self.server.get("/%s?md2html/1" % name)
                self.assertEqual(status, 200)
                self.assertTrue(body == stored, "not the stored bytes")
                # The budget is 5 s of the rendering thread; the memory cap 128 MiB
                # (the sanitizers' bookkeeping comes on top in a checked build).
                self.assertLess(cpu_seconds(pid) - cpu, 15)
                self.assertLess(peak_mib(pid) - peak, 640)

    def test_abandoned_renderings_stop(self):
        pid = self.server.proc.pid
        socks = []
        for _ in range(3):
            s = kivrun.connect(self.server.port)
            s.sendall(b"GET /nested.md?md2html HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        time.sleep(0.5)
        for s in socks:
            s.close()
        time.sleep(1)
        cpu = cpu_seconds(pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(pid) - cpu, 1.0, "the renderings went on after their clients left")
        status, _, body = self.server.get("/ordinary.md?md2html/1")
        self.assertEqual(status, 200)
        self.assertTrue(body == cmark(self.ordinary))


if __name__ == "__main__":
    suite = {"reads": Reads, "start": Start, "markdown": Markdown}[ARGS.suite]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)

"""Shared by the console's end-to-end tests: a kiv process in a directory of
its own on free loopback ports, and curl as the HTTP peer (a cookie jar per
user, every answer's status, headers and body)."""
import hashlib
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import zlib


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def cookie_suffix(node_id):
    """The decimal CRC-32 of the node id as 8 big-endian bytes."""
    return str(zlib.crc32((node_id & (2 ** 64 - 1)).to_bytes(8, "big")))


class Server:
    """One kiv process with its console on a free port."""

    def __init__(self, kiv, root, settings=None, client=False):
        self.kiv = kiv
        self.root = root
        self.port = free_port()
        self.client_port = free_port() if client else -1
        self.data = os.path.join(root, "data")
        conf = {
            "data.dir": self.data,
            "filesize": 8,
            "data.maxsize": 64,
            "opaddr": "",
            "webaddr": "127.0.0.1:%d" % self.port,
            "listen": self.client_port,
        }
        conf.update(settings or {})
        with open(os.path.join(root, "kiv.json"), "w") as f:
            json.dump(conf, f)
        self.proc = None
        self.base = "http://127.0.0.1:%d" % self.port

    def start(self):
        self.out = open(os.path.join(self.root, "out.log"), "wb")
        self.proc = subprocess.Popen([self.kiv, "-c", "kiv.json"], cwd=self.root, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("kiv ended with %s:\n%s" % (self.proc.returncode, self.output()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the console did not listen:\n" + self.output())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.out.close()

    def output(self):
        with open(os.path.join(self.root, "out.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def node_id(self):
        """The node id from the start line 'kiv1.0.8 uuid[<id>]'."""
        text = self.output()
        at = text.index("uuid[") + 5
        return int(text[at:text.index("]", at)])


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


class Curl:
    """curl with a cookie jar of its own: one browser, or one program."""

    def __init__(self, server, workdir, name):
        self.server = server
        self.jar = os.path.join(workdir, name + ".jar")
        self.workdir = workdir

    def request(self, path, method=None, data=None, form=None, files=None, headers=None, origin=True,
                insecure=False):
        """One request. `data`: urlencoded fields (dict, sent in order); `form`:
        multipart text fields; `files`: multipart file fields name -> (filename, bytes).
        `origin`: send the console's own Origin header (True), none (False), or this text;
        `insecure`: accept a self-signed certificate."""
        head = os.path.join(self.workdir, "head.txt")
        body = os.path.join(self.workdir, "body.bin")
        args = ["curl", "-s", "-S", "--max-time", "60", "-b", self.jar, "-c", self.jar, "-D", head, "-o", body]
        if insecure:
            args.append("-k")
        if method:
            args += ["-X", method]
        if origin is True:
            args += ["-H", "Origin: " + self.server.base]
        elif origin:
            args += ["-H", "Origin: " + origin]
        for k, v in (headers or {}).items():
            args += ["-H", "%s: %s" % (k, v)]
        for k, v in (data or {}).items():
            args += ["--data-urlencode", "%s=%s" % (k, v)]
        for k, v in (form or {}).items():
            args += ["--form-string", "%s=%s" % (k, v)]
        for k, (fname, content) in (files or {}).items():
            local = os.path.join(self.workdir, "upload-" + k)
            with open(local, "wb") as f:
                f.write(content)
            args += ["-F", "%s=@%s;filename=%s" % (k, local, fname)]
        args.append(self.server.base + path)
        subprocess.run(args, check=True)
        with open(head, "rb") as f:
            blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b.startswith("HTTP/")]
        # The last header block: an interim "100 Continue" comes first.
        lines = blocks[-1].split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().lower(), []).append(v.strip())
        with open(body, "rb") as f:
            content = f.read()
        return Answer(status, headers, content)

    def login(self, name, pwd):
        return self.request("/login", data={"type": "1", "name": name, "pwd": pwd})


def tempdir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.getcwd())

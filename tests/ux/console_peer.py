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

import kivrun


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def cookie_suffix(node_id):
    """The decimal CRC-32 of the node id as 8 big-endian bytes."""
    return str(zlib.crc32((node_id & (2 ** 64 - 1)).to_bytes(8, "big")))


class Server:
    """One kiv process with its console on a free port."""

    def __init__(self, kiv, root, settings=None, client=False, tls=False):
        self.kiv = kiv
        self.root = root
        self.client = client
        self.scheme = "https" if tls else "http"
        self.data = os.path.join(root, "data")
        self.settings = settings or {}
        self.proc = None
        self.pick_ports()

    def pick_ports(self):
        ports = kivrun.free_ports(2 if self.client else 1)
        self.port = ports[0]
        self.client_port = ports[1] if self.client else -1
        self.base = "%s://127.0.0.1:%d" % (self.scheme, self.port)
        conf = {
            "data.dir": self.data,
            "filesize": 8,
            "data.maxsize": 64,
            "opaddr": "",
            "webaddr": "127.0.0.1:%d" % self.port,
            "listen": self.client_port,
        }
        conf.update(self.settings)
        with open(os.path.join(self.root, "kiv.json"), "w") as f:
            json.dump(conf, f)

    def start(self):
        """Starts kiv and waits for its ports. A port taken by another process
        between its choice and kiv's listen is chosen again (three tries)."""
        for attempt in range(3):
            if self.try_start():
                return self
            if "address already in use" not in self.output().lower() or attempt == 2:
                raise AssertionError("kiv ended with %s:\n%s" % (self.proc.returncode, self.output()))
            self.pick_ports()
        return self

    def try_start(self):
        self.out = open(os.path.join(self.root, "out.log"), "wb")
        self.proc = subprocess.Popen([self.kiv, "-c", "kiv.json"], cwd=self.root, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        waiting = [p for p in (self.port, self.client_port) if p > 0]
        while waiting and time.time() < deadline:
            if self.proc.poll() is not None:
                self.out.close()
                return False
            try:
                socket.create_connection(("127.0.0.1", waiting[0]), timeout=1).close()
                waiting.pop(0)
            except OSError:
                time.sleep(0.05)
        if waiting:
            raise AssertionError("kiv did not listen:\n" + self.output())
        return True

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


def with_accounts(server):
    """Starts `server` (configured with the administrator root, password root-pw)
    and adds the observer view (view-pw)."""
    server.start()
    admin = Curl(server, server.root, "setup")
    assert admin.login("root", "root-pw").status == 302
    admin.request("/init?type=1", data={"adminName": "view", "adminPwd": "view-pw", "adminType": "2"})
    return server


def tempdir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.getcwd())

"""Running kiv for the HTTP tests and benchmarks: free loopback ports, the one
administrator account written into the key store before start, starting a
server, waiting for a port, and storing files through the RPC service with the
stock Thrift client generated for the RPC tests (call use_genpy with its folder
first)."""
import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import time
import zlib

ACCOUNT = "root"


def use_genpy(path):
    sys.path.insert(0, path)


def free_ports(n):
    """`n` distinct ports free now, drawn below the kernel's range for outgoing
    connections, so that the many short connections of other programs on this
    machine do not take one before the server binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    low = max(1024, ephemeral - 16384)
    socks = []
    try:
        while len(socks) < n:
            s = socket.socket()
            try:
                s.bind(("0.0.0.0", random.randrange(low, ephemeral)))
                socks.append(s)
            except OSError:
                s.close()
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for_port(port, proc, what, deadline=300):
    """Returns once something accepts on the port; fails when `proc` ends first."""
    end = time.time() + deadline
    while time.time() < end:
        if proc.poll() is not None:
            raise AssertionError("%s ended with %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("%s did not listen on %d" % (what, port))


def write_keystore(path, password):
    """The key store file with one administrator account, as the stock runtime writes it."""
    from kivkeystore.ttypes import KeyBean, UserBean
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TTransport
    digest = hashlib.md5(password.encode()).hexdigest().upper()
    bean = KeyBean(admin={ACCOUNT: UserBean(ACCOUNT, digest, 1)}, client={}, mq={}, other={})
    buf = TTransport.TMemoryBuffer()
    bean.write(TCompactProtocol.TCompactProtocol(buf))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zlib.compress(buf.getvalue()))


def launch(binary, root, password, conf, prefix=()):
    """Starts `binary` (after the command `prefix`, such as taskset) in the
    directory `root` with the configuration `conf` (a data directory in `root`
    and 256 MiB data files unless it says otherwise) and one administrator
    account; returns the process."""
    os.makedirs(root, exist_ok=True)
    conf = dict({"data.dir": os.path.join(root, "kivdata"), "filesize": 256}, **conf)
    with open(os.path.join(root, "kiv.json"), "w") as f:
        json.dump(conf, f)
    write_keystore(os.path.join(conf["data.dir"], "logs", "keystore.tdb"), password)
    return subprocess.Popen(list(prefix) + [os.path.abspath(binary), "-c", "kiv.json"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_kiv(binary, root, password, prefix=()):
    """Starts `binary` (see launch) in the new directory `root` with the RPC
    service and the client file service on free loopback ports and the console
    off; returns (process, RPC port, HTTP port) once both listen."""
    rpc, http = free_ports(2)
    proc = launch(binary, root, password, {"opaddr": "127.0.0.1:%d" % rpc, "webaddr": "", "listen": http}, prefix)
    wait_for_port(rpc, proc, "kiv")
    wait_for_port(http, proc, "kiv's client file service")
    return proc, rpc, http


def store(rpc_port, password, files):
    """Appends every (name, bytes) pair over one authenticated RPC connection."""
    from kivrpc import KivIface
    from kivrpc.ttypes import KivAuth, KivFile
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", rpc_port)
    sock.setTimeout(20000)
    transport = TTransport.TBufferedTransport(sock)
    client = KivIface.Client(TCompactProtocol.TCompactProtocol(transport))
    transport.open()
    try:
        assert client.Auth(KivAuth(ACCOUNT, password)).ok
        for name, data in files:
            ack = once_started(lambda: client.Append(KivFile(data, name)))
            assert ack.ok, (name, ack)
    finally:
        transport.close()


def once_started(call, deadline=300):
    """The answer of `call()` (a write), asked again while it is 5104: a server
    whose ports are open may still be starting its store, and answers writes
    that waited 10 s for it so (a busy machine makes the start slow)."""
    end = time.time() + deadline
    while True:
        ack = call()
        if ack.ok or ack.error.code != 5104 or time.time() > end:
            return ack
        time.sleep(0.1)


class Kiv:
    """One kiv in `root` on free loopback ports: RPC, the console and the client
    file service, with the one administrator account; `settings` are added to
    its configuration file. Figures of the running process are read from /proc."""

    def __init__(self, binary, root, password, settings=None):
        self.password = password
        self.rpc, self.console, self.client = free_ports(3)
        conf = {"filesize": 128, "opaddr": "127.0.0.1:%d" % self.rpc, "webaddr": ":%d" % self.console,
                "listen": self.client}
        conf.update(settings or {})
        self.proc = launch(binary, root, password, conf)
        for port in (self.rpc, self.console, self.client):
            wait_for_port(port, self.proc, "kiv")

    def store(self, files):
        store(self.rpc, self.password, files)

    def stop(self):
        """Ends the process (terminate, then kill after 30 s); its exit code."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()

    def status_mib(self, key):
        """A size line of /proc/<pid>/status ("VmRSS", "RssAnon") in MiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def _descriptors(self):
        """(path under /proc, what it points to) of each open descriptor; one
        closed while it is listed is left out."""
        base = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(base):
            path = os.path.join(base, fd)
            try:
                yield path, os.readlink(path)
            except OSError:
                continue

    def sockets_and_unnamed_files(self):
        """Descriptors of connections and of deleted (unnamed) files: what a
        client can make the server open, without the files and event handles
        a start still under way may open meanwhile."""
        return sum(1 for _, target in self._descriptors()
                   if target.startswith("socket:") or target.endswith("(deleted)"))

    def temp_bytes(self):
        """Bytes of the deleted (unnamed) files the process holds open."""
        total = 0
        for path, target in self._descriptors():
            if target.endswith("(deleted)"):
                try:
                    total += os.stat(path).st_size
                except OSError:
                    pass
        return total


def connect(port, source="127.0.0.1", rcvbuf=None, timeout=30):
    """A TCP connection to the loopback port from the loopback address `source`
    (another one than 127.0.0.1 is another client to the server); `rcvbuf` makes
    a small receive window, for a reader that falls behind."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def status_line(s):
    """The first line the peer sends; "closed" when it closes first, "no answer"
    when the socket's timeout passes first."""
    data = b""
    try:
        while b"\r\n" not in data:
            got = s.recv(4096)
            if not got:
                break
            data += got
    except socket.timeout:
        return "no answer"
    except ConnectionError:
        pass
    return data.split(b"\r\n")[0].decode(errors="replace") if data else "closed"


def settled(measure, quiet=2.0, limit=300.0, at_least=None):
    """The value of `measure()` once it has reached `at_least` (when given) and
    then not moved for `quiet` seconds; the last value when `limit` seconds pass
    first. A busy machine may keep the server from starting the work measured
    for longer than `quiet`."""
    last, since, end = measure(), time.time(), time.time() + limit
    while time.time() < end and (time.time() - since < quiet or (at_least is not None and last < at_least)):
        time.sleep(0.25)
        now = measure()
        if now != last:
            last, since = now, time.time()
    return last


def ws_open(sock, port, path, user, password):
    """Opens a WebSocket on the connected socket with the console's credentials
    headers; returns the handshake's answer (its header)."""
    import base64
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n"
                 b"username: %s\r\npassword: %s\r\n\r\n" % (path.encode(), port, key, port, user.encode(),
                                                          password.encode()))
    head = b""
    while not head.endswith(b"\r\n\r\n"):  # byte by byte: what follows is the endpoint's
        got = sock.recv(1)
        if not got:
            break
        head += got
    return head


def ws_binary(payload):
    """One masked binary frame (a client's) of fewer than 126 bytes."""
    mask = os.urandom(4)
    return bytes([0x82, 0x80 | len(payload)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))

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


def wait_for_port(port, proc, what, deadline=60):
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


def start_kiv(binary, root, password, prefix=()):
    """Starts `binary` (after the command `prefix`, such as taskset) in the new
    directory `root` with one administrator account, the RPC service and the
    client file service on free loopback ports and the console off; returns
    (process, RPC port, HTTP port) once both listen."""
    os.makedirs(root, exist_ok=True)
    rpc, http = free_ports(2)
    data = os.path.join(root, "kivdata")
    conf = {"data.dir": data, "filesize": 256, "opaddr": "127.0.0.1:%d" % rpc, "webaddr": "", "listen": http}
    with open(os.path.join(root, "kiv.json"), "w") as f:
        json.dump(conf, f)
    write_keystore(os.path.join(data, "logs", "keystore.tdb"), password)
    proc = subprocess.Popen(list(prefix) + [os.path.abspath(binary), "-c", "kiv.json"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
            ack = client.Append(KivFile(data, name))
            assert ack.ok, (name, ack)
    finally:
        transport.close()

#!/usr/bin/python3
"""Writes and reads key store files with the stock Python Thrift runtime.

usage: keystore_py.py <gen-py dir> write <file>   writes a store of two accounts
       keystore_py.py <gen-py dir> read <file>    prints the store as JSON
"""
import hashlib
import json
import sys
import zlib

sys.path.insert(0, sys.argv[1])
from kivkeystore.ttypes import KeyBean, UserBean  # noqa: E402
from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402


def digest(pwd):
    return hashlib.md5(pwd.encode()).hexdigest().upper()


def write(path):
    bean = KeyBean(
        admin={
            "root": UserBean("root", digest("root-pw"), 1),
            "watcher": UserBean("watcher", digest("watch-pw"), 2),
        },
        client={},
        mq={"q": UserBean("q", digest("q"), 1)},
        other={"KIVUUID": "-1234567890123", "webaddr": ":6146"},
    )
    buf = TTransport.TMemoryBuffer()
    bean.write(TCompactProtocol.TCompactProtocol(buf))
    with open(path, "wb") as f:
        f.write(zlib.compress(buf.getvalue()))


def read(path):
    with open(path, "rb") as f:
        raw = zlib.decompress(f.read())
    bean = KeyBean()
    bean.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(raw)))
    out = {
        "admin": {k: [u.name, u.pwd, u.type] for k, u in (bean.admin or {}).items()},
        "client": sorted((bean.client or {}).keys()),
        "mq": sorted((bean.mq or {}).keys()),
        "other": bean.other or {},
    }
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[2]](sys.argv[3])

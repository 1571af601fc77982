#!/usr/bin/python3
"""Differential test of our compact and binary codecs against the python3-thrift
package: random values of every type are encoded by both sides to the same
bytes, and each side decodes the other's output.

Usage: differential.py <codec_tool> [cases] [seed]
"""
import random
import struct
import subprocess
import sys

from thrift.protocol.TBinaryProtocol import TBinaryProtocol
from thrift.protocol.TCompactProtocol import TCompactProtocol
from thrift.Thrift import TType
from thrift.transport.TTransport import TMemoryBuffer

SCALARS = [TType.BOOL, TType.BYTE, TType.I16, TType.I32, TType.I64, TType.DOUBLE, TType.STRING]
BINARY = 'binary-string'  # a STRING value written and read as raw bytes


def rand_int(rng, bits):
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return rng.choice([lo, hi, 0, -1, 1, rng.randint(lo, hi), rng.randint(max(lo, -300), min(hi, 300))])


def rand_double(rng):
    return rng.choice([0.0, -0.0, 1.0, -2.5, float('inf'), float('-inf'), 5e-324,
                       1.7976931348623157e308, rng.uniform(-1e12, 1e12), rng.random()])


def rand_text(rng):
    n = rng.choice([0, 1, 5, 13, 14, 15, 63, 64, 65, 200, rng.randint(0, 40)])
    alphabet = 'abcXYZ019 _-/é中文🙂'
    return ''.join(rng.choice(alphabet) for _ in range(n))


def rand_value(rng, ttype, depth):
    """A (kind, value) pair; kind is a TType, or BINARY for raw bytes."""
    if ttype == TType.BOOL:
        return ttype, rng.random() < 0.5
    if ttype == TType.BYTE:
        return ttype, rand_int(rng, 8)
    if ttype == TType.I16:
        return ttype, rand_int(rng, 16)
    if ttype == TType.I32:
        return ttype, rand_int(rng, 32)
    if ttype == TType.I64:
        return ttype, rand_int(rng, 64)
    if ttype == TType.DOUBLE:
        return ttype, rand_double(rng)
    if ttype == TType.STRING:
        if rng.random() < 0.5:
            return BINARY, bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 3, 64, 300, 1100])))
        return ttype, rand_text(rng)
    if ttype == TType.STRUCT:
        return ttype, rand_struct(rng, depth + 1)
    if ttype in (TType.LIST, TType.SET):
        et = rand_type(rng, depth + 1)
        n = rng.choice([0, 1, 2, 14, 15, 16, rng.randint(0, 5)])
        return ttype, (et, [rand_value(rng, et, depth + 1) for _ in range(n)])
    if ttype == TType.MAP:
        kt, vt = rand_type(rng, depth + 1), rand_type(rng, depth + 1)
        n = rng.choice([0, 1, 3, 16])
        return ttype, (kt, vt, [(rand_value(rng, kt, depth + 1), rand_value(rng, vt, depth + 1))
                                for _ in range(n)])
    raise ValueError(ttype)


def rand_type(rng, depth):
    if depth >= 4 or rng.random() < 0.6:
        return rng.choice(SCALARS)
    return rng.choice([TType.STRUCT, TType.LIST, TType.SET, TType.MAP])


def rand_struct(rng, depth):
    fields, fid = [], 0
    for _ in range(rng.randint(0, 6)):
        step = rng.choice([1, 1, 2, 15, 16, 100, -3])
        fid = max(-32768, min(32767, fid + step))
        if rng.random() < 0.05:
            fid = rng.choice([-32768, 32767, -1])
        fields.append((fid, rand_value(rng, rand_type(rng, depth), depth)))
    return fields


# ---- writing with python3-thrift, recording the same operations as text ----

def ttype_of(kind):
    return TType.STRING if kind == BINARY else kind


def write_value(p, ops, kind, v):
    if kind == TType.BOOL:
        p.writeBool(v); ops.append('bool %d' % v)
    elif kind == TType.BYTE:
        p.writeByte(v); ops.append('byte %d' % v)
    elif kind == TType.I16:
        p.writeI16(v); ops.append('i16 %d' % v)
    elif kind == TType.I32:
        p.writeI32(v); ops.append('i32 %d' % v)
    elif kind == TType.I64:
        p.writeI64(v); ops.append('i64 %d' % v)
    elif kind == TType.DOUBLE:
        p.writeDouble(v); ops.append('dbl ' + struct.pack('<d', v).hex())
    elif kind == TType.STRING:
        p.writeString(v); ops.append('str ' + (v.encode('utf-8').hex() or '-'))
    elif kind == BINARY:
        p.writeBinary(v); ops.append('bin ' + (v.hex() or '-'))
    elif kind == TType.STRUCT:
        write_struct(p, ops, v)
    elif kind in (TType.LIST, TType.SET):
        et, items = v
        begin, end, tag = ((p.writeListBegin, p.writeListEnd, 'l') if kind == TType.LIST
                           else (p.writeSetBegin, p.writeSetEnd, 't'))
        begin(ttype_of(et), len(items)); ops.append('%sb %d %d' % (tag, ttype_of(et), len(items)))
        for k, x in items:
            write_value(p, ops, k, x)
        end(); ops.append(tag + 'e')
    elif kind == TType.MAP:
        kt, vt, items = v
        p.writeMapBegin(ttype_of(kt), ttype_of(vt), len(items))
        ops.append('mb %d %d %d' % (ttype_of(kt), ttype_of(vt), len(items)))
        for (k1, x1), (k2, x2) in items:
            write_value(p, ops, k1, x1)
            write_value(p, ops, k2, x2)
        p.writeMapEnd(); ops.append('me')


def write_struct(p, ops, fields):
    p.writeStructBegin('S'); ops.append('sb')
    for fid, (kind, v) in fields:
        p.writeFieldBegin('f', ttype_of(kind), fid); ops.append('fb %d %d' % (ttype_of(kind), fid))
        write_value(p, ops, kind, v)
        p.writeFieldEnd(); ops.append('fe')
    p.writeFieldStop(); ops.append('fs')
    p.writeStructEnd(); ops.append('se')


def write_case(proto_cls, case):
    buf = TMemoryBuffer()
    p = proto_cls(buf)
    ops = []
    if case['msg']:
        name, mtype, seq = case['msg']
        p.writeMessageBegin(name, mtype, seq)
        ops.append('msg %s %d %d' % (name.encode('utf-8').hex() or '-', mtype, seq))
    write_struct(p, ops, case['body'])
    if case['msg']:
        p.writeMessageEnd(); ops.append('msge')
    return buf.getvalue(), ops


# ---- reading our bytes with python3-thrift ----

class Mismatch(Exception):
    pass


def expect(what, want, got):
    if want != got and not (isinstance(want, float) and struct.pack('<d', want) == struct.pack('<d', got)):
        raise Mismatch('%s: want %r got %r' % (what, want, got))


def read_value(p, kind, v):
    if kind == TType.BOOL:
        expect('bool', v, p.readBool())
    elif kind == TType.BYTE:
        expect('byte', v, p.readByte())
    elif kind == TType.I16:
        expect('i16', v, p.readI16())
    elif kind == TType.I32:
        expect('i32', v, p.readI32())
    elif kind == TType.I64:
        expect('i64', v, p.readI64())
    elif kind == TType.DOUBLE:
        got = p.readDouble()
        expect('double', struct.pack('<d', v), struct.pack('<d', got))
    elif kind == TType.STRING:
        expect('string', v.encode('utf-8'), p.readBinary())
    elif kind == BINARY:
        expect('binary', v, p.readBinary())
    elif kind == TType.STRUCT:
        read_struct(p, v)
    elif kind in (TType.LIST, TType.SET):
        et, items = v
        et2, n = p.readListBegin() if kind == TType.LIST else p.readSetBegin()
        expect('elem type', ttype_of(et), et2)
        expect('size', len(items), n)
        for k, x in items:
            read_value(p, k, x)
        p.readListEnd() if kind == TType.LIST else p.readSetEnd()
    elif kind == TType.MAP:
        kt, vt, items = v
        kt2, vt2, n = p.readMapBegin()
        expect('map size', len(items), n)
        if n:
            expect('key type', ttype_of(kt), kt2)
            expect('value type', ttype_of(vt), vt2)
        for (k1, x1), (k2, x2) in items:
            read_value(p, k1, x1)
            read_value(p, k2, x2)
        p.readMapEnd()


def read_struct(p, fields):
    p.readStructBegin()
    for fid, (kind, v) in fields:
        _, t, got = p.readFieldBegin()
        expect('field type', ttype_of(kind), t)
        expect('field id', fid, got)
        read_value(p, kind, v)
        p.readFieldEnd()
    _, t, _ = p.readFieldBegin()
    expect('stop', TType.STOP, t)
    p.readStructEnd()


def read_case(proto_cls, data, case):
    buf = TMemoryBuffer(data)
    p = proto_cls(buf)
    if case['msg']:
        name, mtype, seq = case['msg']
        got = p.readMessageBegin()
        expect('message', (name, mtype, seq), tuple(got))
    read_struct(p, case['body'])
    if case['msg']:
        p.readMessageEnd()
    rest = buf.read(1 << 20)
    if rest:
        raise Mismatch('%d bytes left over' % len(rest))


def rand_case(rng):
    msg = None
    if rng.random() < 0.5:
        msg = (rand_text(rng)[:20], rng.randint(1, 4), rng.choice([0, 1, 2147483647, -1, -2147483648,
                                                                     rng.randint(-2**31, 2**31 - 1)]))
    return {'msg': msg, 'body': rand_struct(rng, 0)}


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rng = random.Random(seed)
    protocols = {'compact': TCompactProtocol, 'binary': TBinaryProtocol}
    cases, text = [], []
    for i in range(count):
        name = 'compact' if i % 2 == 0 else 'binary'
        case = rand_case(rng)
        data, ops = write_case(protocols[name], case)
        cases.append((name, case, data))
        text.append('case %s %s' % (name, data.hex() or '-'))
        text.extend(ops)
        text.append('end')
    out = subprocess.run([tool], input='\n'.join(text) + '\n', capture_output=True, text=True, check=False)
    answers = out.stdout.splitlines()
    failures = 0
    if out.returncode != 0 or len(answers) != len(cases):
        print('codec tool failed (exit %d, %d answers for %d cases): %s' %
              (out.returncode, len(answers), len(cases), out.stderr[-2000:]))
        return 1
    for i, ((name, case, _), answer) in enumerate(zip(cases, answers)):
        word, _, rest = answer.partition(' ')
        problem = rest if word != 'ok' else None
        if problem is None:
            try:
                read_case(protocols[name], bytes.fromhex('' if rest == '-' else rest), case)
            except Exception as e:  # a python-side decode failure of our bytes
                problem = 'python could not read ours: %r' % (e,)
        if problem:
            failures += 1
            if failures <= 5:
                print('case %d (%s, seed %d): %s' % (i, name, seed, problem))
    print('%d cases, %d failures, seed %d' % (len(cases), failures, seed))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

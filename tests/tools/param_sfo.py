#!/usr/bin/env python3
"""PARAM.SFO fixtures and answers, from the public format description.

  param_sfo.py build OUT SPEC   writes a file from a JSON spec
  param_sfo.py get FILE KEY     prints the value the title reader gives, as hex,
                                or NOTFOUND

Spec: {"entries": [{"key": "TITLE_ID", "text": "ABCD12345"} | {"key": k, "int": n}
                   | {"key": k, "raw": "hex"}, optional "max", "key_off", "data_off"],
       optional "count" (entry count word), "pad_to" (file length, zero bytes),
       "truncate" (file length, cut), "magic" (hex of the first four bytes)}
"""
import json
import struct
import sys

MAGIC = b"\x00PSF"
FMT_RAW, FMT_TEXT, FMT_INT = 0x0004, 0x0204, 0x0404


def build(spec):
    entries = sorted(spec["entries"], key=lambda e: e["key"].encode())
    keys = b""
    key_offs = []
    for e in entries:
        key_offs.append(len(keys))
        keys += e["key"].encode() + b"\x00"
    keys += b"\x00" * (-len(keys) % 4)
    values = []
    for e in entries:
        if "text" in e:
            v, fmt = e["text"].encode() + b"\x00", FMT_TEXT
        elif "int" in e:
            v, fmt = struct.pack("<I", e["int"] & 0xFFFFFFFF), FMT_INT
        else:
            v, fmt = bytes.fromhex(e["raw"]), FMT_RAW
        mx = max(e.get("max", len(v)), len(v))
        mx += -mx % 4
        values.append((v, fmt, mx))
    count = len(entries)
    key_table = 20 + 16 * count
    data_table = key_table + len(keys)
    index = b""
    data = b""
    for i, e in enumerate(entries):
        v, fmt, mx = values[i]
        index += struct.pack("<HHIII", e.get("key_off", key_offs[i]), fmt, len(v), mx,
                             e.get("data_off", len(data)))
        data += v + b"\x00" * (mx - len(v))
    head = struct.pack("<4sIIII", bytes.fromhex(spec["magic"]) if "magic" in spec else MAGIC, 0x101,
                       key_table, data_table, spec.get("count", count) & 0xFFFFFFFF)
    out = head + index + keys + data
    if "pad_to" in spec:
        out += b"\x00" * max(0, spec["pad_to"] - len(out))
    if "truncate" in spec:
        out = out[:spec["truncate"]]
    return out


def get(blob, key):
    """The title reader: the first entry whose key matches gives at most 255 bytes."""
    if not 20 <= len(blob) <= 1 << 20 or blob[:4] != MAGIC:
        return None
    _, _, key_table, data_table, count = struct.unpack_from("<4sIIII", blob, 0)
    want = key.encode()
    for i in range(count):
        at = 20 + 16 * i
        if at + 16 > len(blob):
            break
        key_off, _fmt, length, _mx, data_off = struct.unpack_from("<HHIII", blob, at)
        kp = key_table + key_off
        if kp >= len(blob):
            continue
        end = blob.find(b"\x00", kp)
        if end < 0 or blob[kp:end] != want:
            continue
        vp = data_table + data_off
        if vp >= len(blob):
            return None
        return blob[vp:vp + min(length, len(blob) - vp, 255)]
    return None


def main(argv):
    if argv[1] == "build":
        with open(argv[3]) as f:
            spec = json.load(f)
        with open(argv[2], "wb") as f:
            f.write(build(spec))
    elif argv[1] == "get":
        try:
            with open(argv[2], "rb") as f:
                blob = f.read((1 << 20) + 1)
        except OSError:
            blob = b""
        v = get(blob, argv[3])
        print("NOTFOUND" if v is None else v.hex())
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

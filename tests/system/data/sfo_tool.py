#!/usr/bin/env python3
"""PARAM.SFO for save tests, from the public format description.

  sfo_tool.py build OUT TITLE SUBTITLE DETAIL ATTRIBUTE LISTPARAM DIRNAME
      writes the 2736-byte image of a save directory.
  sfo_tool.py read FILE
      prints KEY=value for every entry (texts up to their zero, integers decimal,
      raw values as hex).
"""
import struct
import sys

ROWS = [  # key, format, max length
    ("ACCOUNT_ID", 0x0004, 16), ("ATTRIBUTE", 0x0404, 4), ("CATEGORY", 0x0204, 4),
    ("DETAIL", 0x0204, 1024), ("PARAMS", 0x0004, 1024), ("PARAMS2", 0x0004, 12),
    ("PARENTAL_LEVEL", 0x0404, 4), ("SAVEDATA_DIRECTORY", 0x0204, 64),
    ("SAVEDATA_LIST_PARAM", 0x0204, 8), ("SUB_TITLE", 0x0204, 128), ("TITLE", 0x0204, 128),
]


def build(title, subtitle, detail, attribute, list_param, dirname):
    values = {
        "ACCOUNT_ID": b"0" * 16, "ATTRIBUTE": struct.pack("<I", attribute), "CATEGORY": "SD",
        "DETAIL": detail, "PARAMS": b"\x01" + b"\x00" * 1023, "PARAMS2": b"\x00" * 12,
        "PARENTAL_LEVEL": struct.pack("<I", 0), "SAVEDATA_DIRECTORY": dirname,
        "SAVEDATA_LIST_PARAM": list_param, "SUB_TITLE": subtitle, "TITLE": title,
    }
    keys = b""
    index = b""
    data = b""
    for key, fmt, mx in ROWS:
        v = values[key]
        if isinstance(v, str):
            v = v.encode()[: mx - 1] + b"\x00"
        index += struct.pack("<HHIII", len(keys), fmt, len(v), mx, len(data))
        keys += key.encode() + b"\x00"
        data += v + b"\x00" * (mx - len(v))
    key_table = 20 + len(index)
    keys += b"\x00" * ((-len(keys)) % 4)
    data_table = key_table + len(keys)
    header = b"\x00PSF" + struct.pack("<IIII", 0x101, key_table, data_table, len(ROWS))
    return header + index + keys + data


def read(blob):
    magic, version, key_table, data_table, count = struct.unpack_from("<4sIIII", blob, 0)
    assert magic == b"\x00PSF", "bad magic"
    out = []
    for i in range(count):
        ko, fmt, length, mx, do = struct.unpack_from("<HHIII", blob, 20 + 16 * i)
        kstart = key_table + ko
        key = blob[kstart: blob.index(b"\x00", kstart)].decode()
        v = blob[data_table + do: data_table + do + length]
        assert length <= mx and data_table + do + mx <= len(blob), key
        if fmt == 0x0204:
            assert v.endswith(b"\x00"), key
            out.append("%s=%s" % (key, v[:-1].decode(errors="replace")))
        elif fmt == 0x0404:
            out.append("%s=%d" % (key, struct.unpack("<I", v)[0]))
        else:
            out.append("%s=%s" % (key, v.hex()))
    return out


if __name__ == "__main__":
    if sys.argv[1] == "build":
        a = sys.argv[2:]
        open(a[0], "wb").write(build(a[1], a[2], a[3], int(a[4]), a[5], a[6]))
    else:
        print("\n".join(read(open(sys.argv[2], "rb").read())))

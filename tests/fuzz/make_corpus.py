#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/ (run by
hand; the files are kept in the tree). Each file is in its target's input format (the
comment at the top of each fuzz_<target>.cpp). The pictures come from the picture
tests' fixture maker, the tracks are the ATRAC tests' own.

  make_corpus.py                 the seeds
  make_corpus.py --faults DIR    also the reproducers of faults found before, from DIR
"""
import os, shutil, struct, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, 'corpus')


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def bef(v):
    return struct.pack('>f', v)


def pictures(tmp):
    subprocess.run(['/usr/bin/python3', os.path.join(TESTS, 'media', 'pic_oracle.py'), 'make', tmp], check=True)
    rows = [('gray.png', 0, 1, 0), ('rgba.png', 0, 10, 0), ('pal.png', 0, 10, 0), ('trns.png', 0, 20, 0),
            ('g16.png', 0, 1, 0), ('interlaced.png', 0, 2, 0), ('baseline.jpg', 1, 2, 0), ('progressive.jpg', 1, 10, 2),
            ('gray.jpg', 1, 1, 0), ('restart.jpg', 1, 20, 4), ('anim.gif', 2, 0, 0), ('anim.gif', 2, 20, 0)]
    for name, kind, space, div in rows:
        data = open(os.path.join(tmp, name), 'rb').read()
        put('pictures', f'{name}.{space}', bytes([kind, space, div]) + data)


def font(tmp):
    from fontTools import subset
    out = os.path.join(tmp, 'small.ttf')
    subset.main(['/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', '--text=Ag@W', f'--output-file={out}'])
    data = open(out, 'rb').read()
    for code, sx, sy in ((ord('A'), 32, 32), (ord('g'), 8, 20), (ord('@'), 100, 3)):
        put('font', f'dejavu-{code:x}-{sx}x{sy}', bef(sx) + bef(sy) + be32(code) + bef(8) + bef(40) + data)
    put('font', 'not-a-font', bef(20) + bef(10) + be32(ord('A')) + bef(0) + bef(0) + b'not a font at all')


def atrac():
    for name in ('mono.at3', 'stereo.at3'):
        data = open(os.path.join(TESTS, 'media', 'data', name), 'rb').read()
        put('atrac', name, bytes(6) + data)
        # Looping for ever from a reset position.
        put('atrac', name + '.loop', bytes([0xFF, 1]) + be32(1000) + data)


def pamf():
    b = bytearray(44)
    b[0:4] = b'PAMF'
    b[4:8] = be32(0x30303431)
    b[24:28] = be32(1000)
    b[28:32] = be32(9000)
    b[32:36] = be32(0x1234)
    rows = [[1, 0, 0x64, 0x2A, 0x80, 0x34, 1, 2, 3, 4, 0, 0, 0, 0, 5, 0, 2, 0xD0, 9, 8, 7, 6],
            [5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 2, 1], [1, 1], [3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2], [2, 0]]
    b[16:20] = be32(44)
    b[21] = len(rows)
    for r in rows:
        b += bytes(r) + bytes(24 - len(r))
    ep = len(b)
    b[36:40] = be32(ep)
    b[40:44] = be32(2)
    b += be32(0x11111111) + be32(0x22222222) + be32(0x33333333) + be32(0x44444444)
    script = bytes([0, 1, 2, 3, 0x08, 0x81, 4, 6])
    put('pamf', 'five-streams', be32(0) + script + bytes(b))
    put('pamf', 'cut-header', be32(43) + bytes([0, 9, 1, 3, 5, 1, 7, 1]) + bytes(b[:44]))


def http():
    rows = {'length': b'HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody',
            'no-length': b'HTTP/1.0 201 Created\r\nX-A: 1\r\n\r\nstreamed to the close',
            'chunked': b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n',
            'no-content': b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n',
            'long-length': b'HTTP/1.1 200 OK\r\nContent-Length: 123456789012345678901\r\n\r\n',
            'bad-version': b'HTTX/1.1 200 OK\r\n\r\n'}
    for name, resp in rows.items():
        put('http', name, struct.pack('>H', 5) + resp)
    put('http', 'big-reads', struct.pack('>H', 4096) + rows['length'])


def http_util():
    rows = [(0, 256, b'http://me:pw@example.com:8080/a/b?x=1#frag'), (0, 40, b'https://example.com'),
            (0, 512, b'host.only/x'), (1, 64, b'a b~%/\xff'), (2, 64, b'100%25%zz'), (3, 64, b'name=va lue&x'),
            (4, 16, b'abcd'), (5, 16, b'YW=j'), (5, 2, b'YWJjZA==')]
    for i, (op, n, text) in enumerate(rows):
        put('http_util', f'op{op}-{i}', bytes([op]) + struct.pack('>H', n) + text)


def relay():
    def push(t, payload):
        return bytes([t]) + struct.pack('>H', len(payload)) + payload

    def datagrams(*ds):
        return b''.join(struct.pack('>H', len(d)) + d for d in ds)
    seen = b'UBRA\x81' + bytes([127, 0, 0, 1]) + struct.pack('>H', 3658)
    data = b'UBRA\x03' + be32(20) + b'from A'
    frames = push(0xA7, bytes(11) + bytes([20, 1])) + push(0xA6, be32(77) + be32(20) + bytes(2))
    put('relay', 'pushes-and-datagrams', bytes([1]) + struct.pack('>H', len(frames)) + frames + datagrams(seen, data))
    put('relay', 'peek', bytes([9]) + struct.pack('>H', 0) + datagrams(b'plain bytes', data))
    put('relay', 'close', bytes([3]) + struct.pack('>H', len(frames)) + frames)
    put('relay', 'stranger', bytes([17]) + struct.pack('>H', 0) + datagrams(seen, data))
    # A peek at a datagram the relay takes for itself; frames without end.
    put('relay', 'peek-consumed', bytes([9]) + struct.pack('>H', 0) + datagrams(seen))
    put('relay', 'flood', bytes([5]) + struct.pack('>H', len(frames)) + frames)


def game_files():
    put('cheats', 'codes', b'$0000 00F00000 01\n_V0 a\n$0000 00F0C4B8 05\n$0200 00F00010 12345678\n'
        b'_V0 s\n$F014 0 3\n$F120 0 1\n_V0 wrap\n$4200 00F00800 1\n$100001 1000 0\n\0a\ns\nwrap\n\0'
        b's\trefresh\t4\ns\tonce\t1\n')
    put('cheats', 'bounds', b'_V0 once\n$0200 00EE2844 11\n_V0 bound\n$C200 00EE2844 22\n_V0 z\n$4200 00F00900 5\n'
        b'$FFFFFFFF 0 1\n\0once\nbound\nz\n\0b\tonce\t1\na\t0\t16\n')
    rows = [(0, b'\xef\xbb\xbf5\txs\t30\t0\r\n6\txs\t40\n6\txp\t1\n7\ta3\t-2\t0\n1234\tw1c\t0x00010000\n'
                b'1234\tl45\t0X40\t5\nbad\n'),
            (1, b'coach\t3\t825\neuro\t19\t18081\nscout\t0\t428\n'),
            (2, b'sp\t1\t7\t1\t9\t0\nhizo\t2\t8\t1\t3\nsp\t2\t32767\t1\t255\n'),
            (3, b'coach\tsys7\t1\nscout\tsalary\t250000\t0\ncoach\tunknown\t1\n'),
            (4, b'on\t1\ncolors\t80\t5\nmode\t1\nlevel\t0\nupper\t0\n'),
            (5, b'7\t2\t' + b'a' * 96 + b'\t' + b'0' * 94 + b'FF\n')]
    for kind, text in rows:
        put('settings', f'kind{kind}', bytes([kind]) + text)


def edit3():
    payload = bytearray(848)
    name = 'Extra A'.encode('utf-16-be')
    payload[130:130 + len(name)] = name
    side = b'QVEDIT3\0' + bytes(16) + bytes(payload)
    save = b'the save bytes'
    put('edit3', 'sealed', bytes([1, 10]) + b'MAIN03.DAT' + struct.pack('>H', len(save)) + save + side)
    put('edit3', 'unsealed', bytes([0, 10]) + b'MAIN07.DAT' + struct.pack('>H', len(save)) + save + side)
    put('edit3', 'long', bytes([1, 10]) + b'MAIN99.DAT' + struct.pack('>H', 3) + b'abc' + side + b'x')


def game_text():
    def table(recs):
        head = struct.pack('<HH', 0, len(recs))
        area = b''
        body = b''
        for rid, text in recs:
            body += struct.pack('<iI', rid, len(area))
            units = text.encode('utf-16-le')
            area += struct.pack('<H', len(units)) + units
        return head + body + area

    def archive(n, tables):
        b = struct.pack('<I', n) + bytes(12 + 4 * n)
        b = bytearray(b)
        for i in range(n):
            t = tables.get(i, table([]))
            b[16 + 4 * i:20 + 4 * i] = struct.pack('<I', len(b) - (16 + 4 * n))
            b += t
        return bytes(b)
    names = table([(1, '하나'), (2, 'two'), (1, 'one'), (-5, 'neg'), (7, '\U0001F600')])
    put('game_text', 'static-archive', bytes([0]) + archive(11, {0: names, 2: table([(3, 'Korea')]), 9: names}))
    put('game_text', 'practice-archive', bytes([1]) + archive(7, {0: names, 6: table([(0, 'x')])}))
    put('game_text', 'playstyle-table', bytes([2]) + names)
    put('game_text', 'ability-table', bytes([6]) + table([(i, f'ability {i}') for i in range(46)]))
    put('game_text', 'legends', bytes([7]) + b'1\tLegend One\n2\t  Two  \nbad\n')
    put('game_text', 'staff-models', bytes([8]) + b'coach\t1\tReal Coach\nscout\t2\tReal Scout\nboss\t3\tx\n')
    put('game_text', 'playstyles', bytes([9]) + b'style\t1\tName\tSecond\t3\t4\ntype\t2\tT\tx\tL7\norig\t3\tO\n')


def rsx():
    def rec(m, v):
        return struct.pack('>HI', m // 4, v)

    def vp(words):
        return rec(0x1E9C, 0) + b''.join(rec(0xB80 + 4 * (i % 4), w) for i, w in enumerate(words)) + rec(0x1EA0, 0)
    # Position from attribute 0; colour from attribute 3, or texture coordinate 0 from 8.
    coloured = vp([0x401F8000, 0x0040000D, 0x81000000, 0x0101FF80, 0x401F8000, 0x0040030D, 0x81000000, 0x0001FF85])
    with_uv = vp([0x401F8000, 0x0040000D, 0x81000000, 0x0001FF80, 0x401F8000, 0x0040080D, 0x81000000, 0x0001FF9D])
    surface = rec(0x208, 8) + rec(0x200, 64 << 16) + rec(0x204, 64 << 16) + rec(0x210, 0) + rec(0x20C, 256) + \
        rec(0x220, 1)
    arrays = rec(0x1680, 0x10000) + rec(0x1740, 0x1042) + rec(0x168C, 0x20000) + rec(0x174C, 0x1042)
    program = rec(0x8E4, 0x30001) + rec(0x1D60, 0x40)
    strip = rec(0x1808, 6) + rec(0x1814, 3 << 24) + rec(0x1808, 0)
    clear = rec(0x1D90, 0xFF204080) + rec(0x1D94, 0xF3)
    texture = rec(0x1A00, 0x50000) + rec(0x1A04, 0x18529) + rec(0x1A08, 0x30303) + rec(0x1A0C, 0x80000000) + \
        rec(0x1A10, 0xAAE4) + rec(0x1A14, 0x01010000) + rec(0x1A18, 0x00080008) + rec(0x1840, 32)
    textured = rec(0x8E4, 0x30101) + rec(0x1D60, 0x40) + rec(0x16A0, 0x20000) + rec(0x1760, 0x1042)
    for t in ('legacy_rsx', 'legacy_rsx_carry', 'live_rsx'):
        put(t, 'clear', b'\0' + surface + clear)
        put(t, 'strip', b'\x40' + surface + coloured + program + arrays + clear + strip)
        put(t, 'textured-strip', b'\x7f' + surface + with_uv + arrays + textured + texture + strip)


def faults(d):
    f = lambda n: open(os.path.join(d, n), 'rb').read()
    put('pictures', 'fault-png-zero-length-idat', bytes([0, 10, 0]) + f('png-zero-length-idat.png'))
    put('pictures', 'fault-gif-35-bytes-23170x23170', bytes([2, 0, 0]) + f('gif-35-bytes-23170x23170.gif'))
    put('pictures', 'fault-jpeg-truncated-half', bytes([1, 2, 0]) + f('jpeg-truncated-half.jpg'))
    put('font', 'fault-font-scale-overflow', bef(300) + bef(1e6) + be32(ord('x')) + bef(8) + bef(40) +
        f('font-scale-overflow.ttf'))
    for n in ('atrac-negative-first-sample.at3', 'atrac-negative-first-sample-stereo.at3',
              'atrac-soundinfo-overflow.at3'):
        put('atrac', 'fault-' + n, bytes(6) + f(n))
    import gzip
    bomb = gzip.decompress(f('txb-memory-bomb.bin.gz'))
    # The table is kept between two "\n====\n" lines.
    mark = b'\n====\n'
    if bomb.startswith(mark) and bomb.endswith(mark):
        bomb = bomb[len(mark):-len(mark)]
    put('game_text', 'fault-txb-memory-bomb', bytes([2]) + bomb)
    put('game_text', 'fault-txb-empty-records-cpu', bytes([2]) + gzip.decompress(f('txb-empty-records-cpu.txb.gz')))
    for t in ('legacy_rsx', 'legacy_rsx_carry'):
        put(t, 'fault-legacy-offscreen-target-released-in-open-list',
            f('legacy-offscreen-target-released-in-open-list.rsx'))
        put(t, 'fault-legacy-lvp-crash', f('legacy-lvp-crash.rsx'))
        # The renderer's own regression streams.
        for n in ('target-sampled-by-its-own-draw', 'target-sampled-as-a-cube'):
            put(t, 'fault-legacy-' + n, open(os.path.join(TESTS, 'render_legacy', 'data', n + '.rsx'), 'rb').read())
    put('live_rsx', 'fault-live-cube-texture-fallback', f('live-cube-texture-fallback.rsx'))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pictures(tmp)
        font(tmp)
    atrac()
    pamf()
    http()
    http_util()
    relay()
    game_files()
    edit3()
    game_text()
    rsx()
    if len(sys.argv) == 3 and sys.argv[1] == '--faults':
        faults(sys.argv[2])


if __name__ == '__main__':
    main()

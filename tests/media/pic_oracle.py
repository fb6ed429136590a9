#!/usr/bin/python3
"""Fixtures and oracles of the picture and font tests, on Debian's own python3:
Pillow, numpy, fontTools and libjpeg-turbo's djpeg.

  make DIR                         writes the fixture files
  png FILE COMPS RAW               RAW holds the decoder's pixels: equal to Pillow's
  gif FILE RAW                     first frame, RGBA: equal on alpha and opaque pixels
  jpeg FILE COMPS [DIV] RAW        equal to djpeg (block means of it for DIV > 1)
  font FILE SCALE CHARS            JSON: hhea, per char advance, lsb, box, area
Exit 0 when equal, 1 with the first difference on stdout otherwise.
"""
import io, json, os, subprocess, sys

import numpy as np
from PIL import Image


def gradient(w, h, mode):
    y, x = np.mgrid[0:h, 0:w]
    r = (x * 255 // max(w - 1, 1)).astype(np.uint8)
    g = (y * 255 // max(h - 1, 1)).astype(np.uint8)
    b = ((x * 7 + y * 13) % 256).astype(np.uint8)
    a = ((x * 3 + y * 5) % 256).astype(np.uint8)
    rgba = np.dstack([r, g, b, a])
    img = Image.fromarray(rgba, 'RGBA')
    return img if mode == 'RGBA' else img.convert(mode)


def make(d):
    os.makedirs(d, exist_ok=True)
    w, h = 37, 23
    gradient(w, h, 'L').save(f'{d}/gray.png')
    gradient(w, h, 'LA').save(f'{d}/ga.png')
    gradient(w, h, 'RGB').save(f'{d}/rgb.png')
    gradient(w, h, 'RGBA').save(f'{d}/rgba.png')
    pal = gradient(w, h, 'RGB').quantize(16)
    pal.save(f'{d}/pal.png')
    pal.save(f'{d}/trns.png', transparency=3)
    g16 = (np.arange(w * h, dtype=np.uint32).reshape(h, w) * 97 % 65536).astype(np.uint16)
    Image.fromarray(g16, 'I;16').save(f'{d}/g16.png')
    write_adam7(f'{d}/interlaced.png', np.asarray(gradient(w, h, 'RGB')))
    frames = [gradient(w, h, 'RGB').quantize(32), gradient(w, h, 'RGB').transpose(Image.FLIP_LEFT_RIGHT).quantize(32)]
    frames[0].save(f'{d}/anim.gif', save_all=True, append_images=frames[1:], transparency=5, duration=40)
    base = gradient(64, 48, 'RGB')
    base.save(f'{d}/baseline.jpg', quality=90)
    base.save(f'{d}/progressive.jpg', quality=90, progressive=True)
    base.convert('L').save(f'{d}/gray.jpg', quality=90)
    base.save(f'{d}/444.jpg', quality=90, subsampling=0)
    base.convert('CMYK').save(f'{d}/cmyk.jpg', quality=90)
    # Restart markers: Pillow has no switch for them, cjpeg from libjpeg-turbo does.
    ppm = f'{d}/base.ppm'
    base.save(ppm)
    subprocess.run(['cjpeg', '-restart', '1', '-outfile', f'{d}/restart.jpg', ppm], check=True)
    big = gradient(640, 480, 'RGB')
    big.save(f'{d}/vga.jpg', quality=90)


def write_adam7(path, rgb):
    import struct, zlib
    h, w, _ = rgb.shape
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b''
    for x0, y0, dx, dy in passes:
        sub = rgb[y0::dy, x0::dx]
        if sub.size == 0:
            continue
        for row in sub:
            raw += b'\x00' + row.tobytes()
    def chunk(t, data):
        c = struct.pack('>I', len(data)) + t + data
        return c + struct.pack('>I', zlib.crc32(t + data) & 0xFFFFFFFF)
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 1))
    png += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    open(path, 'wb').write(png)


def compare(want, got_path):
    got = np.fromfile(got_path, dtype=np.uint8)
    want = np.ascontiguousarray(want, dtype=np.uint8).reshape(-1)
    if got.size != want.size:
        print(f'size {got.size} != {want.size}')
        return 1
    diff = np.nonzero(got != want)[0]
    if diff.size:
        i = diff[0]
        print(f'byte {i}: {got[i]} != {want[i]} ({diff.size} differ)')
        return 1
    return 0


def png_pixels(path, comps):
    img = Image.open(path)
    if img.mode in ('I;16', 'I;16B', 'I'):
        a = (np.asarray(img).astype(np.uint32) >> 8).astype(np.uint8)
        img = Image.fromarray(a, 'L')
    mode = {1: 'L', 3: 'RGB', 4: 'RGBA'}[comps]
    return np.asarray(img.convert(mode))


def djpeg(path, comps):
    args = ['djpeg', '-pnm'] + (['-grayscale'] if comps == 1 else []) + [path]
    out = subprocess.run(args, check=True, capture_output=True).stdout
    a = np.asarray(Image.open(io.BytesIO(out)))
    if comps == 4:
        a = np.dstack([a, np.full(a.shape[:2], 255, np.uint8)])
    return a


def block_mean(a, d):
    h, w = a.shape[:2]
    oh, ow = (1 if d > h else h // d), (1 if d > w else w // d)
    a = a.reshape(h, w, -1).astype(np.uint64)
    out = np.zeros((oh, ow, a.shape[2]), np.uint64)
    for oy in range(oh):
        for ox in range(ow):
            blk = a[oy * d:min(oy * d + d, h), ox * d:min(ox * d + d, w)]
            n = blk.shape[0] * blk.shape[1]
            out[oy, ox] = (blk.sum(axis=(0, 1)) + n // 2) // n
    return out.astype(np.uint8)


def gif_compare(path, got_path):
    img = Image.open(path)
    img.seek(0)
    want = np.asarray(img.convert('RGBA'))
    got = np.fromfile(got_path, dtype=np.uint8).reshape(want.shape)
    if not np.array_equal(got[..., 3], want[..., 3]):
        print('alpha differs')
        return 1
    opaque = want[..., 3] == 255
    if not np.array_equal(got[opaque], want[opaque]):
        print('opaque pixels differ')
        return 1
    return 0


def font(path, scale, chars):
    from fontTools.pens.areaPen import AreaPen
    from fontTools.ttLib import TTFont
    f = TTFont(path)
    hhea = f['hhea']
    s = scale / (hhea.ascent - hhea.descent)
    cmap = f.getBestCmap()
    gs = f.getGlyphSet()
    glyf = f['glyf']
    out = {'ascender': hhea.ascent, 'descender': hhea.descent, 'line_gap': hhea.lineGap, 's': s, 'chars': {}}
    for ch in chars:
        name = cmap.get(ord(ch))
        if name is None:
            out['chars'][ch] = None
            continue
        adv, lsb = f['hmtx'][name]
        g = glyf[name]
        box = [g.xMin, g.yMin, g.xMax, g.yMax] if hasattr(g, 'xMin') and g.numberOfContours != 0 else None
        pen = AreaPen(gs)
        gs[name].draw(pen)
        out['chars'][ch] = {'advance': adv, 'lsb': lsb, 'box': box, 'area': abs(pen.value) * s * s}
    print(json.dumps(out))
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == 'make':
        make(argv[2])
        return 0
    if cmd == 'png':
        return compare(png_pixels(argv[2], int(argv[3])), argv[4])
    if cmd == 'gif':
        return gif_compare(argv[2], argv[3])
    if cmd == 'jpeg':
        comps, d = int(argv[3]), int(argv[4]) if len(argv) > 5 else 1
        want = djpeg(argv[2], comps)
        return compare(block_mean(want, d) if d > 1 else want, argv[-1])
    if cmd == 'font':
        return font(argv[2], float(argv[3]), argv[4])
    print('unknown command')
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))

# Paints the frame a scene should give, from a scene file of lines:
#   size W H | clear R G B | triangle x y r g b (x3) | line x0 y x1 r g b |
#   image W H r g b ... (row by row) | textured x0 y0 x1 y1 (the last image, nearest) |
#   rect x0 y0 x1 y1 r g b
# Colours are 0-255 bytes, later lines over earlier ones. Writes 4 bytes per pixel, top
# row first: R, G, B and the check a pixel gets (1 exact, 2 within 2 of the colour,
# 0 none: a triangle's edges, a line's ends).
import sys
from PIL import Image, ImageDraw

scene = [line.split() for line in open(sys.argv[1]) if line.strip()]
img = mask = texture = None
for cmd, *a in scene:
    v = [int(x) for x in a]
    if cmd == "size":
        img = Image.new("RGB", (v[0], v[1]))
        mask = Image.new("L", (v[0], v[1]), 1)
    elif cmd == "clear":
        img.paste(tuple(v), (0, 0, img.width, img.height))
    elif cmd == "triangle":
        p = [v[i * 5:i * 5 + 5] for i in range(3)]
        (x0, y0), (x1, y1), (x2, y2) = [(q[0], q[1]) for q in p]
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        px = img.load()
        pm = mask.load()
        for y in range(min(y0, y1, y2), max(y0, y1, y2) + 1):
            for x in range(min(x0, x1, x2), max(x0, x1, x2) + 1):
                cx, cy = x + 0.5, y + 0.5
                w0 = ((x1 - cx) * (y2 - cy) - (x2 - cx) * (y1 - cy)) / area
                w1 = ((x2 - cx) * (y0 - cy) - (x0 - cx) * (y2 - cy)) / area
                w2 = 1 - w0 - w1
                if min(w0, w1, w2) < 0.01:
                    if min(w0, w1, w2) > -0.01:
                        pm[x, y] = 0
                    continue
                px[x, y] = tuple(round(w0 * p[0][2 + c] + w1 * p[1][2 + c] + w2 * p[2][2 + c]) for c in range(3))
                pm[x, y] = 2 if min(w0, w1, w2) > 0.01 else 0
    elif cmd == "line":
        x0, y, x1, r, g, b = v
        ImageDraw.Draw(img).rectangle((x0, y, x1 - 1, y), fill=(r, g, b))
        ImageDraw.Draw(mask).rectangle((x0, y, x0 + 1, y), fill=0)
        ImageDraw.Draw(mask).rectangle((x1 - 2, y, x1 - 1, y), fill=0)
    elif cmd == "image":
        w, h = v[0], v[1]
        texture = Image.frombytes("RGB", (w, h), bytes(v[2:]))
    elif cmd == "textured":
        x0, y0, x1, y1 = v
        img.paste(texture.resize((x1 - x0, y1 - y0), Image.NEAREST), (x0, y0))
        mask.paste(1, (x0, y0, x1, y1))
    elif cmd == "rect":
        x0, y0, x1, y1, r, g, b = v
        img.paste((r, g, b), (x0, y0, x1, y1))
        mask.paste(1, (x0, y0, x1, y1))
    else:
        sys.exit("unknown scene line " + cmd)
out = Image.merge("RGBA", (*img.split(), mask))
with open(sys.argv[2], "wb") as f:
    f.write(out.tobytes())

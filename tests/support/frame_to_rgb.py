# Reads a saved frame (any format Pillow knows) and writes its pixels as raw RGB bytes,
# top row first; prints "width height". Debian's own python3 carries Pillow.
import sys
from PIL import Image

img = Image.open(sys.argv[1]).convert("RGB")
with open(sys.argv[2], "wb") as f:
    f.write(img.tobytes())
print(img.width, img.height)

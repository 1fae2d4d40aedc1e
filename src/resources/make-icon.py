#!/usr/bin/env python3
"""Writes Application.ico from the icon's SVG drawings.

The icon holds seven 32-bit bitmap images (no PNG), in the order
32, 16, 48, 64, 128, 96, 256 pixels. Every size is rendered by rsvg-convert
from Application.svg, except 16 pixels, which has a drawing of its own
(Application-16.svg) that stays legible on the pixel grid. The desktop icons
are rendered from the same drawings by the build (packaging/CMakeLists.txt),
so the window and the launcher show the same pixels. The output is the same
on every run with the same rsvg-convert, so the committed file can be checked
against a fresh one:

    python3 make-icon.py [OUTPUT]        (default: Application.ico beside this script)
"""

import os
import struct
import subprocess
import sys
import zlib

SIZES = (32, 16, 48, 64, 128, 96, 256)
HERE = os.path.dirname(os.path.abspath(__file__))


def drawing_for(size):
    name = "Application-16.svg" if size <= 16 else "Application.svg"
    return os.path.join(HERE, name)


def render_png(size):
    return subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), drawing_for(size)],
        check=True, stdout=subprocess.PIPE).stdout


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(kind, line, prior, bpp):
    out = bytearray(line)
    for i in range(len(out)):
        left = out[i - bpp] if i >= bpp else 0
        up = prior[i]
        corner = prior[i - bpp] if i >= bpp else 0
        if kind == 1:
            out[i] = (out[i] + left) & 0xFF
        elif kind == 2:
            out[i] = (out[i] + up) & 0xFF
        elif kind == 3:
            out[i] = (out[i] + (left + up) // 2) & 0xFF
        elif kind == 4:
            out[i] = (out[i] + paeth(left, up, corner)) & 0xFF
    return out


def decode_png(data, size):
    """Rows top to bottom of straight-alpha (r, g, b, a) pixels of an 8-bit
    RGBA, non-interlaced PNG, which is what rsvg-convert writes."""
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (width, height, depth, colour, interlace) != (size, size, 8, 6, 0):
        sys.exit("make-icon: rsvg-convert wrote an unexpected PNG: %r" % (header,))
    raw = zlib.decompress(bytes(idat))
    stride = 4 * width
    rows, prior = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        line = unfilter(raw[start], raw[start + 1:start + 1 + stride], prior, 4)
        rows.append([tuple(line[x:x + 4]) for x in range(0, stride, 4)])
        prior = line
    return rows


def bitmap_image(size, rows):
    """A BITMAPINFOHEADER, the BGRA pixels and the AND mask, both bottom up."""
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def icon_file(images):
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = size if size < 256 else 0  # 0 stands for 256 in the directory
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "Application.ico")
    images = [(size, bitmap_image(size, decode_png(render_png(size), size))) for size in SIZES]
    with open(target, "wb") as f:
        f.write(icon_file(images))


if __name__ == "__main__":
    main()

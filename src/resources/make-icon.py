#!/usr/bin/env python3
"""Draws the application icon, an arcade stick, and writes Application.ico.

The icon holds seven 32-bit bitmap images (no PNG), in the order
32, 16, 48, 64, 128, 96, 256 pixels. Only the standard library is used and
the output is the same on every run, so the committed file can be checked
against a fresh one:

    python3 make-icon.py [OUTPUT]        (default: Application.ico beside this script)
"""

import math
import os
import struct
import sys

SIZES = (32, 16, 48, 64, 128, 96, 256)
SUBSAMPLES = 4  # per axis; anti-aliases the edges

# Colours as (r, g, b, a).
DARK_RED = (0x87, 0x25, 0x25, 255)
DARK_RED_RIM = (0x4A, 0x12, 0x12, 255)
BALL_SHINE = (0xD9, 0x8A, 0x8A, 255)
OUTLINE = (0x2B, 0x2B, 0x2B, 255)
PANEL = (0xF4, 0xF4, 0xF4, 255)
BODY = (0xA8, 0xA8, 0xA8, 255)
SHAFT = (0x55, 0x55, 0x55, 255)
WASHER = (0x3A, 0x3A, 0x3A, 255)
BUTTON = (0x33, 0x33, 0x33, 255)
BUTTON_SHINE = (0x80, 0x80, 0x80, 255)


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius

    return inside


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def circle(cx, cy, r):
    return ellipse(cx, cy, r, r)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def scene():
    """Shapes in painting order (later ones on top), in a unit square, y down."""
    line = 0.035
    shapes = [
        # The base: an outlined grey body with a white top panel.
        (rounded_rect(0.04, 0.50, 0.96, 0.90, 0.10), OUTLINE),
        (rounded_rect(0.04 + line, 0.50 + line, 0.96 - line, 0.90 - line, 0.10 - line), BODY),
        (rounded_rect(0.04 + line, 0.50 + line, 0.96 - line, 0.74, 0.10 - line), PANEL),
        # The lever: washer, shaft and the dark red ball top.
        (ellipse(0.27, 0.62, 0.13, 0.05), WASHER),
        (rect(0.24, 0.30, 0.30, 0.62), OUTLINE),
        (rect(0.25, 0.30, 0.29, 0.61), SHAFT),
        (circle(0.27, 0.25, 0.19), DARK_RED_RIM),
        (circle(0.27, 0.25, 0.19 - line), DARK_RED),
        (ellipse(0.21, 0.18, 0.06, 0.045), BALL_SHINE),
    ]
    # Six buttons in two rows on the right of the panel.
    for row, cy in enumerate((0.585, 0.68)):
        for col in range(3):
            cx = 0.55 + 0.13 * col + 0.03 * row
            shapes.append((circle(cx, cy, 0.045), BUTTON))
            shapes.append((circle(cx - 0.015, cy - 0.015, 0.015), BUTTON_SHINE))
    return shapes


def colour_at(shapes, x, y):
    for inside, colour in reversed(shapes):
        if inside(x, y):
            return colour
    return (0, 0, 0, 0)


def render(size, shapes):
    """Returns rows top to bottom of straight-alpha (r, g, b, a) pixels."""
    n = SUBSAMPLES
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    r, g, b, a = colour_at(shapes, x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            row.append(unpremultiply(acc, n * n))
        rows.append(row)
    return rows


def unpremultiply(acc, samples):
    if acc[3] == 0:
        return (0, 0, 0, 0)
    r, g, b = (int(math.floor(c / acc[3] + 0.5)) for c in acc[:3])
    return (r, g, b, int(math.floor(acc[3] / samples + 0.5)))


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
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "Application.ico")
    shapes = scene()
    images = [(size, bitmap_image(size, render(size, shapes))) for size in SIZES]
    with open(target, "wb") as f:
        f.write(icon_file(images))


if __name__ == "__main__":
    main()

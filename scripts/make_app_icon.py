#!/usr/bin/env python3
"""Draws the program's window icon and writes assets/icon.ico.

A blue rounded square holding a white open photobook whose right page shows
a small picture. Each size is drawn on its own (4x4 samples per pixel) and
stored as a PNG entry; plain Python, no image library needed.

Usage: scripts/make_app_icon.py [output.ico]
"""
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4

BLUE_TOP = (0x2B, 0x8A, 0xFF)
BLUE_BOTTOM = (0x0F, 0x5B, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)
ACCENT = (0x14, 0x73, 0xE6)

# Shapes in unit coordinates (0..1, y down).
LEFT_PAGE = [(0.16, 0.30), (0.485, 0.37), (0.485, 0.80), (0.16, 0.73)]
RIGHT_PAGE = [(0.515, 0.37), (0.84, 0.30), (0.84, 0.73), (0.515, 0.80)]
MOUNTAIN = [(0.56, 0.70), (0.66, 0.52), (0.72, 0.61), (0.75, 0.57), (0.80, 0.66)]
SUN = (0.74, 0.42, 0.045)
LINES = [(0.21, 0.43, 0.43, 0.475), (0.21, 0.53, 0.43, 0.575), (0.21, 0.63, 0.36, 0.66)]


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y, margin=0.03, radius=0.2):
    lo, hi = margin, 1.0 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_segment(x, y, seg, half_width):
    x1, y1, x2, y2 = seg
    dx, dy = x2 - x1, y2 - y1
    t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
    px, py = x1 + t * dx, y1 + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def colour_at(x, y, size):
    """Colour of one sample, or None outside the icon."""
    if not inside_rounded_square(x, y):
        return None
    t = y
    bg = tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
    on_left = inside_polygon(x, y, LEFT_PAGE)
    on_right = inside_polygon(x, y, RIGHT_PAGE)
    if not (on_left or on_right):
        return bg
    if size >= 32:
        sx, sy, sr = SUN
        if on_right and ((x - sx) ** 2 + (y - sy) ** 2 <= sr ** 2 or inside_polygon(x, y, MOUNTAIN)):
            return ACCENT
        if on_left and any(near_segment(x, y, seg, 0.018) for seg in LINES):
            return ACCENT
    return WHITE


def render(size):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size, size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets" / "icon.ico"
    target.write_bytes(ico([(s, render(s)) for s in SIZES]))
    print(f"wrote {target}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the program's mark (a white check-shaped V on a rounded indigo square) as
RGBA PNG files of every size the window icon group holds: icon-<size>.png here.
Run it again after changing the drawing; the PNG files are committed."""
import os
import struct
import zlib

SIZES = [32, 16, 24, 48, 64, 256]
BACK = (0x3D, 0x3A, 0xB8)
MARK = (0xFF, 0xFF, 0xFF)
SUPER = 4  # samples per pixel side


def inside_rounded_square(x, y, radius):
    # Unit square [0,1]^2 with corners rounded by radius.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


def on_mark(x, y):
    # Two strokes meeting at the bottom: a V whose right arm rises higher.
    stroke = 0.085
    return (distance_to_segment(x, y, 0.27, 0.34, 0.46, 0.72) <= stroke or
            distance_to_segment(x, y, 0.46, 0.72, 0.76, 0.26) <= stroke)


def pixel(size, px, py):
    back = mark = 0
    for sy in range(SUPER):
        for sx in range(SUPER):
            x = (px + (sx + 0.5) / SUPER) / size
            y = (py + (sy + 0.5) / SUPER) / size
            if inside_rounded_square(x, y, 0.22):
                if on_mark(x, y):
                    mark += 1
                else:
                    back += 1
    total = SUPER * SUPER
    covered = back + mark
    if covered == 0:
        return (0, 0, 0, 0)
    colour = [round((BACK[i] * back + MARK[i] * mark) / covered) for i in range(3)]
    return (*colour, round(255 * covered / total))


def png(size):
    rows = b""
    for y in range(size):
        rows += b"\x00" + bytes(c for x in range(size) for c in pixel(size, x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(here, f"icon-{size}.png"), "wb") as f:
            f.write(png(size))

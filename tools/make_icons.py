#!/usr/bin/env python3
"""Draws the application icon and writes every size the build and the packages use.

One design, described on a 32-unit grid, is rasterised at each size, so the compiled-in window
icon and the packaging icons never drift apart. Only the standard library is used: PNG is
zlib + struct, and ICO and ICNS simply embed the PNGs.

    python3 tools/make_icons.py [icons-dir]

Writes 32x32.rgba (the raw 32 x 32 RGBA pixels compiled into the program), 32x32.png,
128x128.png, 128x128@2x.png (256 px), icon.ico and icon.icns. The output is byte-for-byte
reproducible, so a rerun shows up in version control only when the design changed.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

ACCENT = (0x1E, 0x88, 0xE5)
WHITE = (0xFF, 0xFF, 0xFF)
GRID = 32.0
SUBSAMPLES = 8  # per axis; enough for smooth curves at 256 px and crisp strokes at 32 px

# Two rings on the 32-unit grid: centre x, centre y, outer half-axes, stroke.
RING_RY = 8.5
RING_RX = 6.0
STROKE = 3.0
O_CENTRE = (9.5, 16.0)
C_CENTRE = (22.5, 16.0)
C_OPENING_DEGREES = 42.0  # half-angle of the gap on the right of the C


def in_ring(x, y, cx, cy):
    outer = ((x - cx) / RING_RX) ** 2 + ((y - cy) / RING_RY) ** 2 <= 1.0
    inner = ((x - cx) / (RING_RX - STROKE)) ** 2 + ((y - cy) / (RING_RY - STROKE)) ** 2 < 1.0
    return outer and not inner


def in_monogram(x, y):
    if in_ring(x, y, *O_CENTRE):
        return True
    if in_ring(x, y, *C_CENTRE):
        # The angle is taken on the circle the ellipse was stretched from, so the gap's ends
        # are cut square to the stroke.
        angle = math.degrees(math.atan2((y - C_CENTRE[1]) / RING_RY, (x - C_CENTRE[0]) / RING_RX))
        return abs(angle) > C_OPENING_DEGREES
    return False


def render(size):
    """Returns size x size opaque RGBA pixels, row by row, top row first."""
    scale = GRID / size
    step = 1.0 / SUBSAMPLES
    out = bytearray()
    for py in range(size):
        for px in range(size):
            hits = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    gx = (px + (sx + 0.5) * step) * scale
                    gy = (py + (sy + 0.5) * step) * scale
                    hits += in_monogram(gx, gy)
            cover = hits / (SUBSAMPLES * SUBSAMPLES)
            out += bytes(round(a + (b - a) * cover) for a, b in zip(ACCENT, WHITE))
            out.append(0xFF)
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = size * 4
    raw = b"".join(b"\x00" + rgba[y * row:(y + 1) * row] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(pngs):
    """pngs: list of (size, png bytes); a width or height of 256 is written as 0."""
    offset = 6 + 16 * len(pngs)
    head = struct.pack("<HHH", 0, 1, len(pngs))
    entries = b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b"".join(data for _, data in pngs)


def icns(pngs):
    """pngs: list of (type code, png bytes)."""
    body = b"".join(code + struct.pack(">I", 8 + len(data)) + data for code, data in pngs)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons"
    out_dir.mkdir(parents=True, exist_ok=True)
    pixels = {size: render(size) for size in (32, 128, 256)}
    encoded = {size: png(size, rgba) for size, rgba in pixels.items()}
    files = {
        "32x32.rgba": pixels[32],
        "32x32.png": encoded[32],
        "128x128.png": encoded[128],
        "128x128@2x.png": encoded[256],
        "icon.ico": ico([(32, encoded[32]), (128, encoded[128]), (256, encoded[256])]),
        "icon.icns": icns([(b"icp5", encoded[32]), (b"ic07", encoded[128]), (b"ic08", encoded[256])]),
    }
    for name, data in files.items():
        (out_dir / name).write_bytes(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the application icon and writes every size the build and the packages use.

One design, described on a 32-unit grid, is rasterised at each size, so the compiled-in window
icon and the packaging icons never drift apart. Only the standard library is used: PNG is
zlib + struct, and ICO and ICNS simply embed the PNGs.

    python3 tools/make_icons.py [icons-dir]

Writes 32x32.rgba (the raw 32 x 32 RGBA pixels compiled into the program), 32x32.png,
128x128.png, 128x128@2x.png (256 px), icon.ico and icon.icns; and the same design as SVG for
the icon theme: the scalable icon, its symbolic (one-colour) form, and the tray's two state
variants (syncing, error), which add a badge to the scalable icon. The output is byte-for-byte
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


# --- The same design as vector paths ---------------------------------------------------------

APP_ID = "com.orbitfolio.CloudSync"
ERROR_RED = "#c62828"


def num(value):
    return f"{value:.3f}".rstrip("0").rstrip(".")


def ring_path(cx, cy):
    """The O: outer ellipse and inner ellipse as one even-odd path."""
    rx, ry, irx, iry = RING_RX, RING_RY, RING_RX - STROKE, RING_RY - STROKE
    return (f"M{num(cx)} {num(cy - ry)}A{num(rx)} {num(ry)} 0 1 0 {num(cx)} {num(cy + ry)}"
            f"A{num(rx)} {num(ry)} 0 1 0 {num(cx)} {num(cy - ry)}Z"
            f"M{num(cx)} {num(cy - iry)}A{num(irx)} {num(iry)} 0 1 1 {num(cx)} {num(cy + iry)}"
            f"A{num(irx)} {num(iry)} 0 1 1 {num(cx)} {num(cy - iry)}Z")


def c_path(cx, cy):
    """The C: the ring with the gap cut along the same lines as in_monogram()."""
    rx, ry, irx, iry = RING_RX, RING_RY, RING_RX - STROKE, RING_RY - STROKE
    a = math.radians(C_OPENING_DEGREES)
    dx, dy = rx * math.cos(a), ry * math.sin(a)  # direction of the cut, from the centre
    t = 1.0 / math.sqrt((dx / irx) ** 2 + (dy / iry) ** 2)  # where that line meets the inner ellipse
    ox, oy, ix, iy = cx + dx, dy, cx + t * dx, t * dy
    return (f"M{num(ox)} {num(cy - oy)}A{num(rx)} {num(ry)} 0 1 0 {num(ox)} {num(cy + oy)}"
            f"L{num(ix)} {num(cy + iy)}A{num(irx)} {num(iry)} 0 1 1 {num(ix)} {num(cy - iy)}Z")


def monogram(fill):
    return (f'<path fill="{fill}" fill-rule="evenodd" d="{ring_path(*O_CENTRE)}"/>'
            f'<path fill="{fill}" d="{c_path(*C_CENTRE)}"/>')


def svg(size, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 32 32">'
            f"{body}</svg>\n").encode()


def accent_hex():
    return "#" + "".join(f"{c:02x}" for c in ACCENT)


def scalable_icon(badge=""):
    return svg(128, f'<rect width="32" height="32" fill="{accent_hex()}"/>{monogram("#ffffff")}{badge}')


# The badges sit in the lower right corner, big enough to tell apart at a panel's 22 px, with
# a ring in the background colour so that they stand off the monogram.
SYNCING_BADGE = (
    f'<circle cx="24" cy="24" r="7.25" fill="#ffffff" stroke="{accent_hex()}" stroke-width="1.5"/>'
    f'<path fill="none" stroke="{accent_hex()}" stroke-width="1.6" stroke-linecap="round" '
    'd="M27.2 22.2A3.6 3.6 0 1 0 27.4 25.6"/>'
    f'<path fill="{accent_hex()}" d="M28.9 19.9L28.3 23.9L24.9 22.1Z"/>')
ERROR_BADGE = (
    f'<circle cx="24" cy="24" r="7.25" fill="{ERROR_RED}" stroke="#ffffff" stroke-width="1.5"/>'
    '<rect x="23" y="19.2" width="2" height="6" rx="0.6" fill="#ffffff"/>'
    '<circle cx="24" cy="27.9" r="1.15" fill="#ffffff"/>')


def svg_files():
    return {
        f"{APP_ID}.svg": scalable_icon(),
        # GTK recolours symbolic icons by their fills, so the monogram alone, as fills.
        f"{APP_ID}-symbolic.svg": svg(16, monogram("#bebebe")),
        f"{APP_ID}-syncing.svg": scalable_icon(SYNCING_BADGE),
        f"{APP_ID}-error.svg": scalable_icon(ERROR_BADGE),
    }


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
    files.update(svg_files())
    for name, data in files.items():
        (out_dir / name).write_bytes(data)


if __name__ == "__main__":
    main()

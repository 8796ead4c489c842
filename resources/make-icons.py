#!/usr/bin/env python3
"""Draws the launcher's icon, a rounded tile with a folded-corner sheet, and writes launcher.ico:
32-bit bitmaps at 16, 24, 32, 48, 64 and 128 pixels, and a PNG at 256 pixels, in that order.
Standard library only; the output is committed beside this script."""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]


def pixel(x, y, n):
    """RGBA of the emblem at pixel (x, y) of an n-by-n image, top row first."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # The sheet: a light rectangle with its upper right corner folded over.
    if 0.28 < u < 0.72 and 0.2 < v < 0.8:
        if u - 0.56 > v - 0.2:  # cut away beyond the fold
            shade = int(40 * v)
            return (28 + shade, 96 + shade, 160 + shade // 2, 255)
        if u > 0.56 and v < 0.36:
            return (182, 198, 214, 255)
        if 0.34 < u < 0.66 and any(abs(v - line) < 0.018 for line in (0.46, 0.56, 0.66)):
            return (70, 110, 150, 255)
        return (244, 247, 250, 255)
    shade = int(40 * v)
    return (28 + shade, 96 + shade, 160 + shade // 2, 255)


def bitmap_image(n):
    rows = []
    for y in reversed(range(n)):  # bottom-up rows
        row = bytearray()
        for x in range(n):
            r, g, b, a = pixel(x, y, n)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((n + 31) // 32) * 4
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b''.join(rows) + bytes(mask_stride * n)


def png_image(n):
    raw = bytearray()
    for y in range(n):
        raw.append(0)
        for x in range(n):
            raw += bytes(pixel(x, y, n))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack('>IIBBBBB', n, n, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(bytes(raw), 9))
            + chunk(b'IEND', b''))


def main(out):
    images = [bitmap_image(n) if n < 256 else png_image(n) for n in SIZES]
    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(SIZES, images):
        side = n % 256
        directory += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, 'wb') as f:
        f.write(directory + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'launcher.ico')

#!/usr/bin/env python3
"""icons.py ICO-FILE PIXELS-FILE PNG...: makes, from square RGBA PNG files
(as rsvg-convert writes them), the Win32 icon file (a BMP image for each size
below 256, the 256 one as PNG, as Windows keeps them) and the pixels that the
Linux windows carry: for each size a little-endian 32-bit side then its RGBA
rows, the whole compressed with zlib."""
import struct
import sys
import zlib


def read_png(path):
    """Side and RGBA rows of an 8-bit RGBA, non-interlaced PNG file."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0) or width != height:
        sys.exit(f"{path}: not a square 8-bit RGBA non-interlaced PNG")
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, rows, data


def bmp_image(side, rows):
    """An icon's DIB: the header (height doubled for the mask), BGRA rows
    bottom up, then the AND mask (all shown: the alpha decides)."""
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(row[i + j] for i in range(0, len(row), 4) for j in (2, 1, 0, 3))
                      for row in reversed(rows))
    mask = bytes(((side + 31) // 32) * 4 * side)
    return header + pixels + mask


def main():
    ico_path, pixels_path, pngs = sys.argv[1], sys.argv[2], sys.argv[3:]
    images = sorted((read_png(path) for path in pngs), key=lambda image: image[0])
    entries, blobs = [], []
    for side, rows, png in images:
        blobs.append(png if side >= 256 else bmp_image(side, rows))
    offset = 6 + 16 * len(images)
    ico = struct.pack("<HHH", 0, 1, len(images))
    for (side, _, _), blob in zip(images, blobs):
        ico += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    open(ico_path, "wb").write(ico + b"".join(blobs))
    pixels = b"".join(struct.pack("<I", side) + b"".join(rows) for side, rows, _ in images)
    open(pixels_path, "wb").write(zlib.compress(pixels, 9))


main()

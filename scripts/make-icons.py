#!/usr/bin/env python3
"""Draws the program's 16 x 16 pictures as PNG files in resources/icons,
and the program's icon in the sizes of the desktop's hicolor theme in
resources/hicolor/NxN/apps/nostrel.png.

Every picture has a dark outline inside a one-pixel light halo, so it reads
on dark and on light panels alike. Run it again after changing a drawing;
the PNGs are committed and compiled into the binary.
"""
import math
import os
import struct
import zlib

SIZE = 16
SS = 4  # samples per pixel along each axis
OUT = os.path.join(os.path.dirname(__file__), "..", "resources", "icons")

DARK = (27, 40, 56, 255)
HALO = (255, 255, 255, 150)
PAPER = (244, 244, 240, 255)


def png(path, pixels, size=SIZE):
    raw = b"".join(b"\x00" + bytes(sum((list(p) for p in row), [])) for row in pixels)
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def render(shapes, size=SIZE):
    """shapes: list of (inside(x, y) -> bool, rgba), painted in order, in
    the 16 x 16 square whatever the size drawn."""
    rows = []
    scale = SIZE / size
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) * scale
                    y = (py + (sy + 0.5) / SS) * scale
                    col = (0, 0, 0, 0)
                    for inside, rgba in shapes:
                        if inside(x, y):
                            col = blend(col, rgba)
                    a = col[3] / 255.0
                    for i in range(3):
                        acc[i] += col[i] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((*rgb, int(round(alpha * 255))))
        rows.append(row)
    return rows


def blend(under, over):
    a = over[3] / 255.0
    b = under[3] / 255.0
    out_a = a + b * (1 - a)
    if out_a == 0:
        return (0, 0, 0, 0)
    rgb = tuple((over[i] * a + under[i] * b * (1 - a)) / out_a for i in range(3))
    return (*rgb, out_a * 255)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1, skip=None):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not r0 <= d <= r1:
            return False
        if skip:
            ang = math.degrees(math.atan2(y - cy, x - cx)) % 360
            return not skip[0] <= ang <= skip[1]
        return True
    return inside


def segment(ax, ay, bx, by, w):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) <= w / 2
    return inside


def triangle(p, q, r):
    def side(a, b, x, y):
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])
    def inside(x, y):
        s1, s2, s3 = side(p, q, x, y), side(q, r, x, y), side(r, p, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def envelope(fill, y_off=0.0):
    y0, y1 = 3.5 + y_off, 12.5 + y_off
    return [
        (rect(0.5, y0 - 1, 15.5, y1 + 1), HALO),
        (rect(1.5, y0, 14.5, y1), DARK),
        (rect(2.5, y0 + 1, 13.5, y1 - 1), fill),
        (segment(2.5, y0 + 1, 8, y0 + 5.5, 1.1), DARK),
        (segment(13.5, y0 + 1, 8, y0 + 5.5, 1.1), DARK),
    ]


def badge(cx, cy, r, colour):
    return [(circle(cx, cy, r + 1), HALO), (circle(cx, cy, r + 0.6), DARK), (circle(cx, cy, r), colour)]


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "app": envelope(PAPER) + badge(12, 4, 2.6, (40, 120, 220, 255)),
        "idle": envelope((200, 210, 222, 255)),
        "server": envelope((255, 214, 90, 255)),
        "exit": badge(8, 8, 6, (210, 50, 50, 255))
        + [(segment(5.2, 5.2, 10.8, 10.8, 1.8), PAPER), (segment(10.8, 5.2, 5.2, 10.8, 1.8), PAPER)],
        "show": [(rect(0.5, 1.5, 15.5, 14.5), HALO), (rect(1.5, 2.5, 14.5, 13.5), DARK),
                 (rect(2.5, 5.5, 13.5, 12.5), PAPER), (rect(2.5, 3.2, 13.5, 4.8), (70, 130, 230, 255))],
        "about": badge(8, 8, 6, (40, 120, 220, 255))
        + [(circle(8, 4.8, 1.1), PAPER), (rect(7, 6.8, 9, 12), PAPER)],
        "check": [(ring(8, 8, 3.2, 7.2, (300, 350)), HALO), (ring(8, 8, 3.8, 6.6, (305, 345)), DARK),
                  (ring(8, 8, 4.5, 5.9, (310, 340)), (60, 170, 80, 255)),
                  (triangle((10.2, 0.8), (15.6, 6.6), (10.0, 7.0)), DARK)],
    }
    # New mail: the envelope bobs and glows while a red badge pulses, 39
    # frames that loop without a jump.
    for i in range(39):
        phase = 2 * math.pi * i / 39
        glow = 0.5 + 0.5 * math.sin(phase)
        fill = (255, int(190 + 50 * glow), int(60 + 120 * (1 - glow)), 255)
        bob = -0.8 * math.sin(phase)
        r = 1.9 + 0.9 * glow
        pictures["anim%02d" % i] = envelope(fill, bob) + badge(12.6, 3.4, r, (225, 40, 40, 255))
    for name, shapes in pictures.items():
        png(os.path.join(OUT, name + ".png"), render(shapes))
    for size in (16, 32, 48, 64, 128):
        folder = os.path.join(OUT, "..", "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        png(os.path.join(folder, "nostrel.png"), render(pictures["app"], size), size)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Draws the program's icon, a golden crescent and star on a dark ground, and packs it as a Windows
# icon: one 256x256 entry, 32 bits per pixel in its directory entry, stored as a PNG picture
# (8 bits per channel, RGB, no alpha). Writes app_icon.png and app_icon.ico beside this script.
# Needs ImageMagick and python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

star="$(python3 -c '
import math
cx, cy, outer, inner = 184, 92, 30, 12
points = []
for i in range(10):
    radius = outer if i % 2 == 0 else inner
    angle = -math.pi / 2 + i * math.pi / 5
    points.append("%.1f,%.1f" % (cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
print(" ".join(points))
')"

convert -size 256x256 xc:'#161b33' \
  -fill '#e8b530' -draw 'circle 116,136 116,42' \
  -fill '#161b33' -draw 'circle 150,120 150,44' \
  -fill '#f2c640' -draw "polygon $star" \
  -alpha off -define png:color-type=2 -depth 8 "PNG24:$here/app_icon.png"

python3 - "$here/app_icon.png" "$here/app_icon.ico" <<'PY'
import struct, sys
png = open(sys.argv[1], "rb").read()
assert png[:8] == b"\x89PNG\r\n\x1a\n"
# ICONDIR (reserved, type 1 = icon, one image) and one ICONDIRENTRY: width and height 0 mean 256,
# no palette, one plane, 32 bits per pixel, the size of the picture and its offset (6 + 16).
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
open(sys.argv[2], "wb").write(header + entry + png)
PY

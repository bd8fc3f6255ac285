#!/usr/bin/env bash
# Paints the home screen's background, assets/images/background.jpg: a night sky over two mountain
# ranges and a lake, 1920x1080, in soft oil-paint strokes. Deterministic for a given ImageMagick
# (every random step is seeded). Needs ImageMagick 6 (Debian's imagemagick).
#   bash scripts/make_background.sh [OUTPUT]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/assets/images/background.jpg}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
W=1920 H=1080 HORIZON=760

# A mountain range as a polygon: a sum of sines over the width, closed along the bottom edge.
ridge() { # base amplitude seed
  awk -v w="$W" -v h="$H" -v base="$1" -v amp="$2" -v s="$3" 'BEGIN {
    srand(s * 1000)
    printf "polygon 0,%d", h
    for (x = 0; x <= w; x += 6) {
      y = base - amp * (0.50 * sin(x / 290.0 + s) + 0.25 * sin(x / 111.0 + 2.1 * s) + 0.13 * sin(x / 41.0 + 3.7 * s) \
        + 0.07 * sin(x / 17.0 + 5.3 * s) + 0.05 * (rand() - 0.5))
      printf " %d,%d", x, y
    }
    printf " %d,%d", w, h
  }'
}

# The moon's path on the water: short ripples that widen towards the viewer.
ripples() {
  awk -v top=800 -v h="$H" -v cx=1450 'BEGIN {
    srand(17)
    for (y = top; y < h; y += 6 + int(rand() * 4)) {
      half = 18 + (y - top) * 0.22 + rand() * 26
      dx = (rand() - 0.5) * 30
      printf "rectangle %d,%d %d,%d ", cx + dx - half, y, cx + dx + half, y + 2
    }
  }'
}

# Sky: deep blue at the top to a violet glow at the horizon.
convert -size ${W}x${HORIZON} gradient:'#050818'-'#4a2c5c' \
  \( -size ${W}x$((H - HORIZON)) gradient:'#2a1a3c'-'#04050c' \) -append "$work/sky.png"

# Veils of light: fractal noise, blurred, tinted teal and violet, strongest high in the sky.
convert -size 480x270 -seed 7 plasma:fractal -colorspace Gray -normalize -blur 0x6 \
  -resize ${W}x${H}! -sigmoidal-contrast 6x55% "$work/noise.png"
convert -size ${W}x${H} gradient:'#ffffff'-'#000000' "$work/fade.png"
convert "$work/noise.png" "$work/fade.png" -compose Multiply -composite "$work/mask.png"
convert -size ${W}x${H} gradient:'#1f6f78'-'#6a3d8f' -rotate 90 -resize ${W}x${H}! "$work/tint.png"
convert "$work/sky.png" \( "$work/tint.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite \
  -channel A -evaluate Multiply 0.55 +channel \) -compose Screen -composite "$work/veiled.png"

# Stars: sparse bright points with a little glow, only above the horizon.
convert -size ${W}x${H} xc:gray50 -seed 3 +noise Random -channel G -separate +channel -threshold 99.85% \
  \( +clone -blur 0x2 -evaluate Multiply 2.2 \) -compose Lighten -composite \
  \( "$work/fade.png" -evaluate Pow 0.6 \) -compose Multiply -composite \
  \( -size ${W}x${H} xc:white -fill black -draw "$(ridge 640 170 1.3)" -draw "$(ridge 730 120 4.2)" \) \
  -compose Multiply -composite "$work/stars.png"

# The moon and its halo.
convert "$work/veiled.png" \
  \( -size ${W}x${H} xc:none -fill '#fff4d680' -draw 'circle 1450,230 1450,330' -blur 0x60 \) -compose Screen -composite \
  \( -size ${W}x${H} xc:none -fill '#f6ecd0' -draw 'circle 1450,230 1450,288' -blur 0x1.5 \) -compose Over -composite \
  "$work/moon.png"

# Mountains: a far range in hazy blue, a near one almost black; a lake below mirrors them and the
# moon, darkening towards the viewer.
convert "$work/moon.png" \
  -fill '#1d2144' -draw "$(ridge 640 170 1.3)" \
  -fill '#0b0d1c' -draw "$(ridge 730 120 4.2)" "$work/land.png"
convert "$work/land.png" -crop ${W}x$((H - 790))+0+$((2 * 790 - H)) +repage -flip \
  -blur 0x4 -modulate 70,85 "$work/lake.png"
convert "$work/land.png" "$work/lake.png" -geometry +0+790 -compose Over -composite \
  \( -size ${W}x${H} xc:none -fill '#f6ecd070' -draw "$(ripples)" -blur 0x1.5 \) \
  -compose Screen -composite \
  \( -size ${W}x$((H - 790)) gradient:'#00000000'-'#000000b0' \) -geometry +0+790 -compose Over -composite \
  "$work/scene.png"

# Oil-paint strokes and the stars over them, a little canvas grain, then JPEG.
convert "$work/scene.png" -paint 4 -blur 0x0.8 "$work/stars.png" -compose Screen -composite \
  -seed 5 -attenuate 0.25 +noise Gaussian \
  -strip -sampling-factor 4:2:0 -quality 86 -interlace none "jpeg:$out"
echo "$out"

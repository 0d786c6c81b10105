#!/usr/bin/env bash
# Checks the picture examples/first writes (its last frame) against what its
# own draws fix, pixel by pixel where they fix it:
#  - a 320 x 240 PNG;
#  - the ground: every pixel outside the title, the frame line and the
#    ball's square is the checker of 16-pixel squares, (56,148,56) and
#    (40,120,40) after RGB565, scrolled by the last frame's view (177, 59);
#  - the ball: every pixel within 19 pixels of its centre (218.5, 119.5),
#    where it is opaque, is its orange (248,140,40);
#  - the title "Hello, zarns" in white and the line "frame 59" in yellow:
#    at least 200 and 50 pixels of full ink, all inside their boxes.
#   check-first-picture.sh [--run PROGRAM] PICTURE.png
# With --run, PROGRAM (the first program) is run first to write PICTURE.png.
set -euo pipefail
if [ "${1:-}" = --run ]; then
  "$2" "$3" >/dev/null
  shift 2
fi
png=$1
command -v convert >/dev/null || { echo "check-first-picture: needs ImageMagick (convert)" >&2; exit 1; }
size=$(identify -format '%m %wx%h' "$png")
if [ "$size" != "PNG 320x240" ]; then
  echo "check-first-picture: $png is '$size', not a 320x240 PNG" >&2
  exit 1
fi
# Lines "x,y: (r,g,b..." become "x y r g b".
convert "$png" -depth 8 txt:- | awk -F'[ ,:()]+' -v png="$png" '
  NR == 1 { next }
  {
    x = $1; y = $2; rgb = $3 "," $4 "," $5
    inTitle = x >= 10 && x < 170 && y >= 8 && y < 36
    inLine = x >= 10 && x < 90 && y >= 226 && y < 240
    inBall = (x - 218.5) * (x - 218.5) + (y - 119.5) * (y - 119.5) < 23.5 * 23.5
    if (rgb == "248,252,248") { if (inTitle) white++; else strayWhite++ }
    if (rgb == "248,252,0") { if (inLine) yellow++; else strayYellow++ }
    if (inBall) {
      dx = x - 218.5; dy = y - 119.5
      if (dx * dx + dy * dy < 19 * 19 && rgb != "248,140,40") bad["ball", x, y] = rgb
    } else if (!inTitle && !inLine) {
      dark = (int(((x + 177) % 32) / 16) + int(((y + 59) % 32) / 16)) % 2
      want = dark ? "40,120,40" : "56,148,56"
      if (rgb != want) bad["ground", x, y] = rgb " (not " want ")"
    }
  }
  END {
    n = 0
    for (k in bad) {
      if (n++ < 5) { split(k, p, SUBSEP); printf "check-first-picture: %s pixel (%d, %d) is %s\n", p[1], p[2], p[3], bad[k] > "/dev/stderr" }
    }
    if (n) printf "check-first-picture: %d pixels differ from what the program draws\n", n > "/dev/stderr"
    if (white < 200 || strayWhite) {
      printf "check-first-picture: %d white title pixels in their box (want 200 or more), %d outside\n", white, strayWhite > "/dev/stderr"; n++
    }
    if (yellow < 50 || strayYellow) {
      printf "check-first-picture: %d yellow frame-line pixels in their box (want 50 or more), %d outside\n", yellow, strayYellow > "/dev/stderr"; n++
    }
    if (n) { printf "check-first-picture: %s is not the first program'"'"'s last frame\n", png > "/dev/stderr"; exit 1 }
  }'

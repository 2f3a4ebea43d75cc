#!/usr/bin/env bash
# Draws the program's icons (ImageMagick) and assembles icon.ico and icon.icns from the PNGs.
# Run by hand when the design changes; the results are committed.
set -euo pipefail
cd "$(dirname "$0")"

# 256 px master: a dark rounded tile, a blue ring and a stylised "K" with a download arrow.
convert -size 256x256 xc:none \
  -fill '#171a21' -stroke '#2a2f3a' -strokewidth 6 -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill none -stroke '#4c9aff' -strokewidth 14 -draw 'circle 128,128 128,44' \
  -stroke none -fill '#e6e9ef' -draw 'polygon 92,78 114,78 114,122 146,78 172,78 134,128 172,178 146,178 114,134 114,178 92,178' \
  -fill '#3fb950' -draw 'polygon 170,190 206,190 188,214' \
  -fill '#3fb950' -draw 'rectangle 182,166 194,192' \
  PNG32:master.png

for size in 16 24 32 48 64 256; do
  convert master.png -filter Lanczos -resize ${size}x${size} PNG32:${size}x${size}.png
done
convert master.png -resize 128x128 PNG32:128x128.png
cp 256x256.png 128x128@2x.png
rm master.png

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
be32() { printf "\\x$(printf %02x $((($1 >> 24) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $(($1 & 255)))"; }

# ICO with PNG-compressed entries, 32 bits per pixel.
sizes=(16 24 32 48 64 256)
{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for s in "${sizes[@]}"; do
    len=$(stat -c %s ${s}x${s}.png)
    dim=$((s == 256 ? 0 : s))
    printf "\\x$(printf %02x $dim)\\x$(printf %02x $dim)\\x00\\x00"
    le16 1; le16 32; le32 "$len"; le32 "$offset"
    offset=$((offset + len))
  done
  for s in "${sizes[@]}"; do cat ${s}x${s}.png; done
} > icon.ico

# ICNS with PNG entries: icp4 16, icp5 32, ic07 128, ic08 256.
entries=("icp4 16x16.png" "icp5 32x32.png" "ic07 128x128.png" "ic08 256x256.png")
total=8
for e in "${entries[@]}"; do set -- $e; total=$((total + 8 + $(stat -c %s "$2"))); done
{
  printf 'icns'; be32 $total
  for e in "${entries[@]}"; do
    set -- $e
    printf '%s' "$1"; be32 $((8 + $(stat -c %s "$2"))); cat "$2"
  done
} > icon.icns

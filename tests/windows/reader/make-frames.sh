#!/bin/sh
# Frames for the reader tests, made by the zstd command-line tool rather than by our own writer.
# usage: make-frames.sh ZSTD OUTDIR
#   content.bin   text, incompressible bytes, a long zero run and the text again (long match)
#   l1 l1c l3 l3c l19 l19c l22c .zst   content.bin at levels 1, 3, 19 and --ultra -22 --long=27;
#                 "c" = with a content checksum; l3, l3c and l22c come from a pipe (no content size)
#   line.txt      one text line; memory.bin is that line repeated, cut to 300 MiB (never stored)
#   mem24.zst mem27.zst   memory.bin with window logs 24 and 27 (no content size)
set -eu
zstd=$1
out=$2
mkdir -p "$out"
cd "$out"

seq 1 60000 > text.tmp
seq 1 600000 | gzip -n -1 | head -c 200000 > noise.tmp
head -c 300000 /dev/zero > zeros.tmp
cat text.tmp noise.tmp zeros.tmp text.tmp > content.bin
rm -f text.tmp noise.tmp zeros.tmp

"$zstd" -q -f -1 --no-check content.bin -o l1.zst
"$zstd" -q -f -1 --check content.bin -o l1c.zst
"$zstd" -q -3 --no-check -c < content.bin > l3.zst
"$zstd" -q -3 --check -c < content.bin > l3c.zst
"$zstd" -q -f -19 --no-check content.bin -o l19.zst
"$zstd" -q -f -19 --check content.bin -o l19c.zst
"$zstd" -q --ultra -22 --long=27 --check -c < content.bin > l22c.zst

seq 1 900 | tr '\n' ' ' > line.txt
echo >> line.txt
for log in 24 27; do
  yes "$(seq 1 900 | tr '\n' ' ')" | head -c 314572800 | "$zstd" -q -1 --no-check --zstd=wlog=$log -c > mem$log.zst
done

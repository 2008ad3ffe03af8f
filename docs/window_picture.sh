#!/usr/bin/env bash
# Takes docs/qnsmtp-sample.png, the README's picture of the window: as a new user sees it with
# the window's own defaults (port 25, "Require Explicit", the folders under the home folder
# /home/user, the accounts file beside the program in /home/user/quarnsmtp/build/bin/),
# started with its Start button, after one message over STARTTLS, on a real X server (Xvfb).
#
#   docs/window_picture.sh [build dir]        (as root; needs xvfb, xdotool, x11-apps, x11-utils)
#
# It runs in mount and network namespaces of its own: /home is an empty tmpfs there and port 25
# is that of a private loopback, so nothing of this machine is touched or taken.
set -euo pipefail
build=$(realpath "${1:-build}")
source=$(realpath "$(dirname "$0")/..")
out="$source/docs/qnsmtp-sample.png"
[ "$(id -u)" = 0 ] || { echo "run as root (it uses namespaces of its own)"; exit 1; }
for tool in Xvfb xdotool xwd xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install xvfb xdotool x11-apps x11-utils"; exit 1; }
done

exec unshare --mount --net --propagation private bash -s "$build" "$source" "$out" <<'INSIDE'
set -euo pipefail
build=$1 source=$2 out=$3
ip link set lo up
mount -t tmpfs tmpfs /home
mkdir -p /home/user/quarnsmtp/build/bin
cp "$build/bin/qnsmtp-sample" "$build/bin/qnsmtpd.ini" /home/user/quarnsmtp/build/bin/
export HOME=/home/user XDG_DATA_HOME=/home/user/.local/share DISPLAY=:97 QT_QPA_PLATFORM=xcb
unset XDG_RUNTIME_DIR
Xvfb :97 -screen 0 800x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $window $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
cd /home/user
/home/user/quarnsmtp/build/bin/qnsmtp-sample >/dev/null 2>&1 &
window=$!
id=""
for _ in $(seq 100); do id=$(xdotool search --name "Quarn SMTP Server - Sample" 2>/dev/null | head -1) && [ -n "$id" ] && break; sleep 0.1; done
[ -n "$id" ] || { echo "the window did not show"; exit 1; }
sleep 1
# Start: the button's middle, below the 78-pixel logo band.
xdotool mousemove --window "$id" 107 379 click 1
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/25) 2>/dev/null && break; sleep 0.1; done
printf 'Subject: Hello\r\n\r\nIt works.\r\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:25 \
    --mail-from sender@example.org --mail-rcpt quarntester@example.com -T - >/dev/null
sleep 1
xdotool mousemove --window "$id" 400 300
xwd -silent -id "$id" > /tmp/qnsmtp-sample.xwd
python3 - /tmp/qnsmtp-sample.xwd "$out" <<'PYTHON'
# XWD (ZPixmap, 32 bits per pixel) to PNG with the standard library alone.
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height = fields[0], fields[4], fields[5]
byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
assert bits_per_pixel == 32, bits_per_pixel
pixels = data[header_size + 12 * ncolors:]
rows = []
for y in range(height):
    line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
    row = bytearray(b"\0")
    for x in range(width):
        b, g, r = (line[4 * x], line[4 * x + 1], line[4 * x + 2]) if byte_order == 0 else (line[4 * x + 3], line[4 * x + 2], line[4 * x + 1])
        row += bytes((r, g, b))
    rows.append(bytes(row))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print(f"{sys.argv[2]}: {width} x {height}")
PYTHON
INSIDE

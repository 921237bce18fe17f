#!/usr/bin/env bash
# Draws docs/scan-dialog.png (or the file named): the program's window with
# the scanner's dialog, against SANE's test device, under Xvfb. The SANE
# configuration is a temporary folder of its own, never /etc/sane.d.
set -euo pipefail
out=$(realpath -m "${1:-docs/scan-dialog.png}")
cd "$(dirname "$0")/../.."
bin=build/test/bin
sane_folder=$(mktemp -d)
trap 'rm -rf -- "$sane_folder"' EXIT
echo "test" > "$sane_folder/dll.conf"
printf 'number_of_devices 2\nmode Color\nresolution 75\ngeometry_max 300.0\n' > "$sane_folder/test.conf"
SANE_CONFIG_DIR="$sane_folder" ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run -a -s "-screen 0 1280x900x24" "$bin/dialog_screenshot" "$out"

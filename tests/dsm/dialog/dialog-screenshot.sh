#!/usr/bin/env bash
# Draws docs/scan-dialog.png and docs/scan-dialog-scanning.png (or the files
# named): the program's window with the scanner's dialog, ready and in the
# middle of a feeder stack, against SANE's test device (reading slowly), under
# Xvfb. The SANE configuration is a temporary folder of its own, never
# /etc/sane.d.
set -euo pipefail
ready=$(realpath -m "${1:-docs/scan-dialog.png}")
scanning=$(realpath -m "${2:-docs/scan-dialog-scanning.png}")
cd "$(dirname "$0")/../../.."
bin=build/test/bin
sane_folder=$(mktemp -d)
trap 'rm -rf -- "$sane_folder"' EXIT
echo "test" > "$sane_folder/dll.conf"
printf 'number_of_devices 2\nmode Color\nresolution 75\ngeometry_max 300.0\n%s\n' \
  'read-limit true
read-limit-size 20000
read-delay true
read-delay-duration 20000' > "$sane_folder/test.conf"
SANE_CONFIG_DIR="$sane_folder" ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run -a -s "-screen 0 1280x900x24" "$bin/dialog_screenshot" "$ready" "$scanning"

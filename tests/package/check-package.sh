#!/usr/bin/env bash
# Builds the Debian package from a Release build folder, unpacks it into a
# temporary root and checks it as a desktop and a distribution would: where
# every file lies, the desktop entry and the AppStream file, that the
# binaries' libraries resolve with no build folder in a run path, the declared
# dependencies, and that the installed program starts (offscreen, by Qt's own
# option), loads the installed manager library and scans a page from SANE's
# test device.
#   check-package.sh BUILD_DIR APP_ID PROBE_LIBRARY WITH_WORKER(0|1)
set -euo pipefail
build=$(realpath "$1")
app_id=$2
probe=$(realpath "$3")
with_worker=$4
source_dir=$(realpath "$(dirname "$0")/../..")

work=$(mktemp -d "${TMPDIR:-/tmp}/picmerge-package.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# The package, made as scripts/package makes it.
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$work"/out/picmerge_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single picmerge_*.deb" >&2; exit 1; }
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
private=$root/usr/lib/picmerge

# Where the files are.
expected=(
  usr/bin/picmerge-cli
  usr/lib/picmerge/picmerge usr/lib/picmerge/libplatform.so usr/lib/picmerge/libplatform_core.so
  usr/lib/picmerge/libtwain_32.so
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  usr/share/man/man1/picmerge.1.gz usr/share/man/man1/picmerge-cli.1.gz
  usr/share/doc/picmerge/copyright usr/share/doc/picmerge/changelog.Debian.gz
)
sizes=(16 22 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
[ "$with_worker" = 1 ] && expected+=(usr/lib/picmerge/picmerge-scan-worker)
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "missing /$file"
done
[ "$(readlink "$root/usr/bin/picmerge")" = ../lib/picmerge/picmerge ] \
  || fail "/usr/bin/picmerge is not a relative link to ../lib/picmerge/picmerge"
for size in "${sizes[@]}"; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png" | grep -q "PNG image data, $size x $size" \
    || fail "the ${size}x${size} icon is not a PNG of that size"
done
# Nothing outside /usr, and nothing of ours on the system's library path.
outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
on_path=$(find "$root/usr/lib" -maxdepth 2 -name '*.so*' ! -path "$private/*")
[ -z "$on_path" ] || fail "libraries on the system's library path: $on_path"
for file in "$root"/usr/share/man/man1/*.gz; do
  gzip -t "$file" || fail "$file is not gzip"
  zcat "$file" | LC_ALL=C.UTF-8 MANROFFSEQ='' man --warnings -l - 2>&1 >/dev/null | grep . \
    && fail "$(basename "$file") has troff warnings"
done

# The desktop entry and the AppStream file.
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" \
  || fail "appstreamcli validate"
grep -qx "Icon=$app_id" "$root/usr/share/applications/$app_id.desktop" || fail "the desktop entry names another icon"
desktop=$root/usr/share/applications/$app_id.desktop
for line in "Exec=picmerge" "Name=Picture Merge Tool" "Name[zh_CN]=图片合并工具" "Categories=Graphics;Scanning;Qt;"; do
  grep -qxF "$line" "$desktop" || fail "the desktop entry lacks $line"
done
grep -q '^GenericName=' "$desktop" || fail "the desktop entry has no GenericName"
# The program reads no files from its command line: a file manager must not
# offer it for pictures it would start without.
grep -q '^MimeType=' "$desktop" && fail "the desktop entry declares kinds of file: $(grep '^MimeType=' "$desktop")"
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
grep -q '<mediatype>' "$metainfo" && fail "the metainfo offers the program for kinds of file"
grep -q '<screenshot' "$metainfo" && grep -q '<release version=' "$metainfo" \
  || fail "the metainfo has no screenshot or no release"

# Libraries resolve from the unpacked root, through run paths relative to
# each binary, never through the build folders.
elves=("$root/usr/bin/picmerge-cli" "$private"/*)
for elf in "${elves[@]}"; do
  file -b "$elf" | grep -q '^ELF' || continue
  missing=$(ldd "$elf" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "$(basename "$elf"): $missing"
  for path in $(readelf -d "$elf" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' ' '); do
    case $path in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$(basename "$elf") has the run path $path" ;;
    esac
  done
  ldd "$elf" | grep -e "$build" -e "$source_dir" && fail "$(basename "$elf") resolves a library from the build"
  while read -r name found; do
    [ "$(realpath -m "$found")" = "$private/$name" ] || fail "$(basename "$elf") finds $name at $found"
  done < <(ldd "$elf" | sed -n 's/^\s*\(lib\(platform\|platform_core\|twain_32\)\.so\) => \(\S*\).*/\1 \3/p')
done
readelf -d "$private/libplatform_core.so" | grep -qE 'RPATH|RUNPATH' \
  && fail "libplatform_core.so has a run path: LoadLibrary's last step would search it"

# The declared dependencies: computed ones and those loaded at run time.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsane1 fonts-wqy-microhei libqt6gui6 libqt6widgets6 libjpeg62-turbo libc6; do
  grep -qw -- "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

mkdir -p "$work/sane" "$work/home"
echo test >"$work/sane/dll.conf"
printf 'number_of_devices 1\nmode Color\nresolution 75\n' >"$work/sane/test.conf"

# The installed command line finds the scanning worker in the private folder
# and scans a page with it.
if ! cli=$(env -u LD_LIBRARY_PATH SANE_CONFIG_DIR="$work/sane" timeout 120 "$root/usr/bin/picmerge-cli" \
    -o "$work/scanned.jpg" --scan --resolution 25 2>&1); then
  fail "the installed picmerge-cli did not scan a page (timeout 120 s): $cli"
fi
file -b "$work/scanned.jpg" | grep -q '^JPEG image data' || fail "picmerge-cli wrote no JPEG: $cli"

# The installed program scans a page. No display but Qt's own -platform
# option, which Qt takes; the picture after it is ignored, as the program
# reads no command line, so the list ends with the scanned page alone.
if ! run=$(env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" SANE_CONFIG_DIR="$work/sane" \
    PICMERGE_EXPECT_DIR="$private" LD_PRELOAD="$probe" \
    timeout 300 "$root/usr/bin/picmerge" -platform offscreen "$work/scanned.jpg" 2>"$work/run.log"); then
  cat "$work/run.log" >&2
  fail "the installed program did not scan a page (timeout 300 s for the whole run)"
fi
grep -qx "scanned 1 page with $private/libtwain_32.so" <<<"$run" || fail "no page scanned: $run"
[ -f "$work/home/.config/picmerge/scanner.conf" ] || fail "the scanner's settings are not in ~/.config/picmerge"

[ "$status" -eq 0 ] && echo "package $(basename "$deb") checked"
exit "$status"

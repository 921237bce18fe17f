#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with, when
# some are missing. Sourced by scripts/run and scripts/test.
set -euo pipefail

PICMERGE_PACKAGES=(
  g++ cmake make pkg-config
  qt6-base-dev            # Qt 6 Widgets
  qt6-translations-l10n   # Qt's own texts (file dialogs) in the desktop's language
  libjpeg62-turbo-dev     # libjpeg with the 6b interface
  libexif-dev             # EXIF orientation for picmerge-cli --auto-orient
  libsane-dev libsane1    # SANE, and its test backend for the tests
  sane-utils              # scanimage: the reference pictures the manager's tests compare with; saned: network scanners in tests
  libgtest-dev            # GoogleTest
  libbenchmark-dev        # Google Benchmark, for the speed of large pictures
  fonts-wqy-microhei      # CJK font, so the Chinese texts render
  xvfb xauth              # xvfb-run, to start the program without a display
  # Debian's default clang and its runtimes (libFuzzer, sanitizers), not a
  # numbered one: these names follow Debian to its next clang, and only
  # "clang" gives the plain clang/clang++ commands that scripts/fuzz calls.
  clang                   # builds the fuzz targets (libFuzzer comes with clang only)
  libclang-rt-dev         # libFuzzer and clang's sanitizer runtimes
  # Installing and packaging (scripts/package, and the package's check in the tests).
  librsvg2-bin            # rsvg-convert draws the icon's PNG sizes from its SVG at build time
  dpkg-dev                # dpkg-buildflags (Debian's hardening flags), dpkg-shlibdeps (the package's dependencies)
  file                    # CPack finds the binaries to give dpkg-shlibdeps with it; the check reads icon sizes
  desktop-file-utils      # desktop-file-validate, for the menu entry
  appstream               # appstreamcli validate, for the metainfo file
  lintian                 # Debian's own checks of the package
  man-db                  # man --warnings, for the manual pages
  binutils                # readelf: the package check reads the binaries' run paths
)

# Every command the scripts and tests call, with the package above that
# provides it: checked after installing, so a missing install step shows at
# once on a new machine instead of midway through a run.
PICMERGE_COMMANDS=(
  g++:g++ cmake:cmake make:make pkg-config:pkg-config
  clang:clang clang++:clang
  scanimage:sane-utils saned:sane-utils
  xvfb-run:xvfb xauth:xauth
  cpack:cmake rsvg-convert:librsvg2-bin readelf:binutils
  dpkg-buildflags:dpkg-dev dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg file:file
  desktop-file-validate:desktop-file-utils appstreamcli:appstream lintian:lintian man:man-db
)

picmerge_missing_packages() {
  local missing=() p
  for p in "${PICMERGE_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
      missing+=("$p")
    fi
  done
  echo "${missing[@]+"${missing[@]}"}"
}

picmerge_check_commands() {
  local entry absent=()
  for entry in "${PICMERGE_COMMANDS[@]}"; do
    command -v "${entry%%:*}" >/dev/null 2>&1 || absent+=("${entry%%:*} (from ${entry#*:})")
  done
  if [ "${#absent[@]}" -ne 0 ]; then
    echo "Commands still missing after installing the packages: ${absent[*]}" >&2
    exit 1
  fi
}

picmerge_install_deps() {
  local missing
  missing=$(picmerge_missing_packages)
  if [ -z "$missing" ]; then
    picmerge_check_commands
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: $missing" >&2
    echo "Install them with:  sudo apt-get install -y $missing" >&2
    exit 1
  fi
  echo "Installing: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
  picmerge_check_commands
}

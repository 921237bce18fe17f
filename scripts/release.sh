#!/usr/bin/env bash
# Configures the build that ships: Release, with the tests, installed under
# /usr, compiled and linked with Debian's build flags (hardening included) as
# a Debian package is. Sourced by scripts/test and scripts/package, which
# build and test the same folder.

PICMERGE_RELEASE_BUILD=build/release-test

picmerge_configure_release() {
  local cppflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cmake -S . -B "$PICMERGE_RELEASE_BUILD" -DCMAKE_BUILD_TYPE=Release -DPICMERGE_TESTS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
}

#!/usr/bin/env bash
# The scanning worker stays behind its process wall: its owners carry none of
# the worker side's code (engine, server, frame conversion, SANE's options),
# only the worker program links libsane, and no public header of the worker
# names SANE.
#   check-layers.sh SOURCE_DIR SERVER_ARCHIVE WORKER OWNER... -- PLAIN...
# OWNERs are checked for the server's symbols and for libsane; PLAINs (our
# other shipped binaries) for libsane only.
set -euo pipefail
source_dir=$1
server=$2
worker=$3
shift 3
owners=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  owners+=("$1")
  shift
done
[ "$#" -gt 0 ] && shift
plain=("$@")
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# Functions the worker side defines (strong definitions of code, outside anonymous
# namespaces: a static helper of the same name may well exist in the client).
defined() {
  nm -C --defined-only "$1" 2>/dev/null | awk '$2 ~ /^[Tt]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -v 'anonymous namespace' | grep -v '^_' | sort -u
}
defined "$server" >"${TMPDIR:-/tmp}/layers-server.$$"
trap 'rm -f -- "${TMPDIR:-/tmp}/layers-server.$$"' EXIT
server_count=$(wc -l <"${TMPDIR:-/tmp}/layers-server.$$")
# A sanity check of the check itself: the list is only worth something when
# it holds the engine and the server.
grep 'ScanEngine::' "${TMPDIR:-/tmp}/layers-server.$$" >/dev/null || fail "no ScanEngine symbol found in $server"
grep 'ServeWorker' "${TMPDIR:-/tmp}/layers-server.$$" >/dev/null || fail "no ServeWorker symbol found in $server"
grep 'ConvertLine' "${TMPDIR:-/tmp}/layers-server.$$" >/dev/null || fail "no ConvertLine symbol found in $server"
defined "$worker" | grep 'ServeWorker' >/dev/null || fail "the worker $worker does not carry its server"

needs_sane() {
  readelf -d "$1" | grep 'NEEDED.*\[libsane\.so' >/dev/null
}
needs_sane "$worker" || fail "the worker $worker does not link libsane"

for binary in "${owners[@]}"; do
  carried=$(defined "$binary" | grep -Fx -f "${TMPDIR:-/tmp}/layers-server.$$" || true)
  if [ -n "$carried" ]; then
    fail "$(basename "$binary") carries $(echo "$carried" | wc -l) of the worker side's $server_count symbols:"
    echo "$carried" | head -20 >&2
  fi
  needs_sane "$binary" && fail "$(basename "$binary") links libsane"
done
for binary in "${plain[@]}"; do
  needs_sane "$binary" && fail "$(basename "$binary") links libsane"
done

if grep -rlE '#include *<sane/' "$source_dir/scanworker/include" >&2; then
  fail "a public header of the worker includes SANE's"
fi
exit $status

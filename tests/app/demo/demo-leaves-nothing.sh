#!/usr/bin/env bash
# The demo's scripted run, as a user without a display starts it, signs both services on both
# certificate paths (the token's with the file chooser "..." opened and cancelled) and leaves
# nothing behind: its folder, the wizard's working files, Qt's runtime folder and Qt's settings are
# gone, nothing was written to the home folder, and no process of it is left.
# Usage: demo-leaves-nothing.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/selvaro-demo-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir "$root/tmp" "$root/home"

status=0
out=$(env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u SOFTHSM2_CONF \
        -u SELVARO_WINCRYPT_HOME -u SELVARO_PKCS11_MODULE \
        TMPDIR="$root/tmp" HOME="$root/home" BUILD_DIR="$build" \
        "$src/scripts/demo" --scripted --no-build 2>&1) || status=$?
printf '%s\n' "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$status" -eq 0 ] || fail "the scripted demo ended with status $status"
[ "$(grep -c 'Sonuç: Başarılı$' <<<"$out")" -eq 4 ] || fail "not both services signed on both paths"
! grep -q 'XDG_RUNTIME_DIR' <<<"$out" || fail "Qt warned about its runtime folder"
left=$(find "$root/tmp" "$root/home" -mindepth 1)
[ -z "$left" ] || fail "left behind:"$'\n'"$left"
! pgrep -f -- "$root" >/dev/null || fail "a process of the demo is still running: $(pgrep -af -- "$root")"
echo "the demo left nothing behind"

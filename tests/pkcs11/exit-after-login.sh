#!/usr/bin/env bash
# Loads SoftHSM2, logs in, lists the token, signs on it and lets the process end: each exit
# status must be 0 (a module called after its own globals are gone crashes the process at exit).
# Usage: exit-after-login.sh PROBE MAKE_TOKEN_SCRIPT
set -euo pipefail
probe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$2" "$dir/token" >/dev/null
export SOFTHSM2_CONF=$dir/token/softhsm2.conf
module=/usr/lib/softhsm/libsofthsm2.so
"$probe" p11 objects "$module" --token "Selvaro Test" --pin 1234 >"$dir/out"
grep -q "certificate" "$dir/out"
echo data >"$dir/data"
"$probe" p11 sign "$module" --token "Selvaro Test" --pin 1234 --id 01 "$dir/data" >"$dir/sig"
[ "$(stat -c %s "$dir/sig")" -eq 256 ]
# A refused PIN leaves through the error path, which unloads too: exit 2, never a crash.
set +e
"$probe" p11 sign "$module" --token "Selvaro Test" --pin 0000 --id 01 "$dir/data" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ]

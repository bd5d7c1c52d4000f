#!/usr/bin/env bash
# Loads SoftHSM2, logs in, lists the token and lets the process end: the exit status must be 0
# (a module called after its own globals are gone crashes the process at exit).
# Usage: exit-after-login.sh PROBE MAKE_TOKEN_SCRIPT
set -euo pipefail
probe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$2" "$dir/token" >/dev/null
export SOFTHSM2_CONF=$dir/token/softhsm2.conf
"$probe" p11 objects /usr/lib/softhsm/libsofthsm2.so --token "Selvaro Test" --pin 1234 >"$dir/out"
grep -q "certificate" "$dir/out"

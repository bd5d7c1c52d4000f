#!/bin/sh
# Writes the seed corpora of the ASN.1 fuzz targets: a small EC certificate made by openssl and a
# few hand-written BER/DER shapes the certificate does not show. Run from the repository root.
set -eu
for dir in fuzz/corpus/fuzz_asn1_parser fuzz/corpus/fuzz_asn1_tree; do
  mkdir -p "$dir"
  key=$(mktemp)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$key" \
    -subj "/C=TR/O=Seed/CN=seed+serialNumber=1" -days 1 -outform DER -out "$dir/ec_cert.der" 2>/dev/null
  rm -f "$key"
  # SEQUENCE and [0] of indefinite length, nested
  printf '\060\200\060\200\002\001\005\000\000\240\200\004\001\101\000\000\000\000' > "$dir/ber_indefinite.der"
  # non-minimal long-form length, BIT STRING with unused bits, BOOLEAN, empty INTEGER
  printf '\060\017\004\201\003\101\102\103\003\002\007\200\001\001\377\002\000' > "$dir/mixed_primitives.der"
  # RSASSA-PSS identifier with default parameters
  printf '\060\015\006\011\052\206\110\206\367\015\001\001\012\060\000' > "$dir/algid_pss.der"
done

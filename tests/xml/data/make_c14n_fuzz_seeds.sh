#!/bin/sh
# Writes the seeds of fuzz_xml_c14n from the canonicalization fixtures and two corpus documents:
# each document twice, behind the target's four choice bytes (method and list, apex, stride and
# offset of the nodes left out): once whole, once as a subtree with every third node left out.
# Run from the repository root.
set -eu
src=tests/xml/data
out=fuzz/corpus/fuzz_xml_c14n
rm -rf "$out"
mkdir -p "$out"
i=0
for f in "$src"/c14n/*.xml "$src/corpus/namespaces.xml" "$src/corpus/service.xml"; do
  name=$(basename "$f" .xml)
  method=$(printf '\\%03o' $((i % 24)))
  { printf "${method}"'\000\000\000'; cat "$f"; } >"$out/$name-whole"
  { printf "${method}"'\002\003\001'; cat "$f"; } >"$out/$name-subset"
  i=$((i + 5))
done

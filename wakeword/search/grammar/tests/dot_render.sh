#!/bin/sh
# The Graphviz pictures of every stage render with dot.
#   dot_render.sh <wwe-grammar> <work dir> <inventories dir>
set -eu
tool=$1 work=$2 inventories=$3
command -v dot > /dev/null || { echo "graphviz is not installed: skipping"; exit 77; }
[ -f "$inventories/phones-a.txt" ] || { echo "phone set A is missing: skipping"; exit 77; }
mkdir -p "$work"
printf 'yes\tY EH S\nno\tN OW\n"quote\tK W OW T\n' > "$work/words.dict"
printf 'v = yes%%ok | no ;\ng = < $v > [ "quote ] ;\n' > "$work/grammar.txt"
"$tool" parse "$work/grammar.txt" --keep-paths --dot "$work/parse.dot"
"$tool" pronun --phone-set "$inventories/phones-a.txt" --word yes --pron 'y (eh | ih) s' --dot "$work/pronun.dot"
"$tool" build "$work/grammar.txt" --phone-set "$inventories/phones-a.txt" --dict "$work/words.dict" --dot "$work/build.dot"
"$tool" expand "$work/grammar.txt" --phone-set "$inventories/phones-a.txt" --dict "$work/words.dict" --dot "$work/expand.dot"
for stage in parse pronun build expand; do
  dot -Tsvg "$work/$stage.dot" -o "$work/$stage.svg"
  grep -q '<svg' "$work/$stage.svg"
done
echo "four pictures rendered"

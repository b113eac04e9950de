#!/bin/sh
# Seeds the pronunciation fuzzer with a whole text-to-phones object (model and normalisation
# rules) behind the selector byte of stored records.
set -eu
tree=$1
corpus=$2
# The seeds come from wwe-ttp; a tree without it fuzzes from nothing.
[ -x "$tree/tools/wwe-ttp" ] || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'ab\t-\ta b\nab\t-\ta c\npro\tn\taa1 b\npro\tv\tb aa1\npro\t-\tc\nten\tn\ta\n' > "$work/dict"
printf '. a b c aa1 aa2 aa0 ae1 ae b2\n' > "$work/phones"
printf 'a aa1\nb b\nc c\nd aa1\ne ae1\nn ae\nt a\nx aa2\n' > "$work/letters"
printf '(A|B)+\t\\1+32\nx$\ty\trescan\n' > "$work/norm"
"$tree/tools/wwe-ttp" phones --dict "$work/dict" --phones "$work/phones" --letters "$work/letters" \
  --norm "$work/norm" --save "$work/object"
{ printf '\002'; cat "$work/object"; } > "$corpus/txt-to-phn-object"
# Letter-to-sound rules learnt from the same dictionary, behind the rule-text selector.
{ printf '\003'; "$tree/tools/wwe-ttp" train --dict "$work/dict" --min-count 1; } > "$corpus/letter-rules"

#!/bin/sh
# Seeds the task-creation fuzzer with the valid EFT and UDT task data of the tests.
set -eu
printf '\001\000' > "$2/eft"
printf '\001\001' > "$2/udt"
printf '\001\006' > "$2/eft-short-search-list"
printf '\001\004' > "$2/eft-pca-features"
# The same written as older versions: 1 (EFT and UDT), 5, 8, and 10 with its PCA model.
printf '\001\120' > "$2/eft-version1"
printf '\001\121' > "$2/udt-version1"
printf '\001\060' > "$2/eft-version5"
printf '\001\030' > "$2/eft-version8"
printf '\001\010' > "$2/eft-version10-pca"

#!/bin/sh
# Seeds the task-creation fuzzer with the valid EFT and UDT task data of the tests.
set -eu
printf '\001\000' > "$2/eft"
printf '\001\001' > "$2/udt"
printf '\001\006' > "$2/eft-short-search-list"
printf '\001\004' > "$2/eft-pca-features"

#!/bin/sh
# Seeds the package-state fuzzer with the phone's package objects in a few orders.
set -eu
corpus=$2
printf '%s\n' '{"name":"quillwren-os","version":"2.0","hash":"0123abcd","size":300000,"state":"download_success","critical":true}' \
  '{"package":"quillwren-os","version":"1.9","state":"download_failed"}' \
  '{"result":[{"name":"quillwren-os","version":"2.1"}]}' > "$corpus/states"
printf '%s\n' '{"name":"quillwren-os","version":"../x","hash":"a/b","size":-1}' '{"name":7}' '[1,2]' \
  '{"name":"quillwren-os","version":"..","size":1e30,"state":"downloaded"}' > "$corpus/hostile"

#!/bin/sh
# Builds the walk fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for the given
# number of seconds (default 60) from seeds made by the reference DjVu tools. The corpus grows in
# build/fuzz/corpus and is kept between runs; a finding is written to build/fuzz/ and ends the run
# with a non-zero status.
set -eu
seconds=${1:-60}
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
sh fuzz/make-seeds.sh build/fuzz/seeds
mkdir -p build/fuzz/corpus
cd build/fuzz
./walk_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=4096 -print_final_stats=1 \
    -dict=../../fuzz/walk.dict \
    -artifact_prefix=./ corpus seeds

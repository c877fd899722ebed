#!/bin/sh
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for the given
# number of seconds (default 60): the walk, and the tree runner's two passes over one file, from
# seeds made by the reference DjVu tools with a dictionary of chunk names; and the tree runner's
# CSV report, its journal with the undo, and the reader of a report to resume. The corpora grow
# in build/fuzz/ and are kept between runs; a finding is written to build/fuzz/ and ends the run
# with a non-zero status.
set -eu
seconds=${1:-60}
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
sh fuzz/make-seeds.sh build/fuzz/seeds
mkdir -p build/fuzz/corpus build/fuzz/tree-corpus build/fuzz/report-corpus build/fuzz/journal-corpus
# journals of today's columns, whole and torn by a crash, of the identity columns without the
# check, and of the earlier four, whole and cut short
seeds=build/fuzz/journal-seeds
mkdir -p "$seeds"
printf 'path,offset,old,new,device,inode,check\r\n/tmp,0,,,,,56001237\r\na.djvu,times-before,1.000000000,2.000000000,1,2,d8790a47\r\na.djvu,30,600,300,1,2,859c2421\r\na.djvu,times-after,3.000000000,4.000000000,1,2,8e665c0a\r\n' > "$seeds/checked.csv"
{ printf 'path,offset,old,new,device,inode,check\r\n/tmp,0,,,,,56001237\r\n'
  printf '\000\000\000\000\000\000\000\000'
  printf '0,600,300,1,2,859c2421\r\nb.djvu,64,150,300,1,3,028d4c68\r\n'; } > "$seeds/torn.csv"
printf 'path,offset,old,new,device,in' > "$seeds/torn-header.csv"
printf 'path,offset,old,new,device,inode\r\n/tmp,0,,,,\r\na.djvu,times-before,1.000000000,2.000000000,1,2\r\na.djvu,30,600,300,1,2\r\na.djvu,times-after,3.000000000,4.000000000,1,2\r\n' > "$seeds/current.csv"
printf 'path,offset,old,new\r\na.djvu,30,600,300\r\nb.djvu,64,150,300\r\n' > "$seeds/earlier.csv"
printf 'path,offset,old,new,device,inode\r\n/tmp,0,,,,\r\na.djvu,30,600,300,1,2\r\nb.djvu,3' > "$seeds/cut.csv"
# a report to resume, its last row cut short
mkdir -p build/fuzz/resume-corpus build/fuzz/resume-seeds
printf 'path,result,pages,report,kept,old,new,reason,from\r\na.djvu,rewritten,1,,0,600,300,,\r\nb.djvu,failed,0,"tessrez: Not a DjVu file: b.djvu",0,,300,Not a DjVu file,\r\nc.djvu,unch' > build/fuzz/resume-seeds/cut.csv
# and the same of JSON Lines
printf '{"folder":"/tmp","paths":["."]}\n{"path":"a.djvu","result":"rewritten","pages":1,"kept":0,"old":[600],"new":[300]}\n{"path":"b.dj' > build/fuzz/resume-seeds/cut.jsonl
cd build/fuzz
./walk_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=4096 -print_final_stats=1 \
    -dict=../../fuzz/walk.dict -artifact_prefix=./ corpus seeds
./tree_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=4096 -print_final_stats=1 \
    -dict=../../fuzz/walk.dict -artifact_prefix=./ tree-corpus seeds
./report_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=1024 -print_final_stats=1 \
    -artifact_prefix=./ report-corpus
./journal_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix=./ journal-corpus journal-seeds
./resume_fuzzer -max_total_time="$seconds" -timeout=5 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix=./ resume-corpus resume-seeds

#!/usr/bin/env bash
# What an uncentred digit lift costs in one rotation at the top level of the
# README's sets (the figure the protocol page gives):
#   tests/peer/measure-lift.sh BUILD_DIR [SAMPLES]
# after tests/peer/run.sh BUILD_DIR, whose install, Python classes and
# client build it uses (not while run.sh runs: that starts the folder anew).
# For each word width and each of SAMPLES (default 8) secret seeds and
# value vectors, the library makes a key holder, the rotation key by 1 and
# a ciphertext (their randomness fresh on every run), the Python evaluator
# rotates it with each lift, and the library prints the largest and the
# mean slot error of both. A sample takes one to two minutes of Python;
# three run side by side.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
samples=${2:-8}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
stage=$build_dir/peer-test
prefix=$stage/prefix
libpath="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"
client() { LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/client/lift_client" "$@"; }

one() {
  local width=$1 sample=$2 session=$stage/lift-$1-$2
  rm -rf "$session"
  mkdir -p "$session"
  client send "$session" "$width" "$sample" > /dev/null
  /usr/bin/python3 "$source_dir/tests/peer/measure_lift.py" --classes "$stage/classes" \
    "$session" > /dev/null
  client receive "$session" "$width" "$sample"
}

# Three samples side by side; any that fails fails the run.
pids=()
for width in 32 64; do
  for sample in $(seq 1 "$samples"); do
    while [ "$(jobs -r | wc -l)" -ge 3 ]; do sleep 1; done
    one "$width" "$sample" &
    pids+=($!)
  done
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"

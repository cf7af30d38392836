#!/usr/bin/env bash
# What an uncentred digit lift costs in one rotation at the top level of the
# README's sets (the figure the protocol page gives):
#   tests/peer/measure-lift.sh BUILD_DIR [SAMPLES]
# after tests/peer/run.sh BUILD_DIR, whose install, Python classes and
# client build it uses. For each word width and each of SAMPLES (default 4)
# secret seeds and value vectors, the library sends a ciphertext and the
# rotation key by 1, the Python evaluator rotates it with each lift, and the
# library prints the largest and the mean slot error of both. A sample takes
# about a minute of Python; three run side by side.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
samples=${2:-4}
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

for width in 32 64; do
  for sample in $(seq 1 "$samples"); do
    one "$width" "$sample" &
    while [ "$(jobs -r | wc -l)" -ge 3 ]; do wait -n; done
  done
done
wait

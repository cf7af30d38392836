#!/usr/bin/env bash
# Installs the built library into a staging prefix, then configures, builds
# and runs the consumer against it.
set -euo pipefail
build_dir=$1
source_dir=$2
stage=$build_dir/install-test
rm -rf "$stage"
cmake --install "$build_dir" --prefix "$stage/prefix" > /dev/null
cmake -S "$source_dir/tests/install/consumer" -B "$stage/consumer" \
  -DCMAKE_PREFIX_PATH="$stage/prefix" > /dev/null
cmake --build "$stage/consumer" > /dev/null
LD_LIBRARY_PATH="$stage/prefix/lib:$stage/prefix/lib64:$stage/prefix/lib/x86_64-linux-gnu:${LD_LIBRARY_PATH:-}" "$stage/consumer/consumer"

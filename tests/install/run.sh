#!/usr/bin/env bash
# Installs the built library into a staging prefix, then builds and runs the
# consumer against it twice: through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
stage=$build_dir/install-test
rm -rf "$stage"
cmake --install "$build_dir" --prefix "$stage/prefix" > /dev/null
prefix=$(cd "$stage/prefix" && pwd)
libpath="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"

cmake -S "$source_dir/tests/install/consumer" -B "$stage/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$stage/consumer" > /dev/null
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer/consumer"

# The pkg-config file names the staging prefix and carries the language
# level: the consumer needs C++20 and gets no other flag.
pc=$(find "$prefix" -name talvorn.pc)
if ! grep -qx "prefix=$prefix" "$pc"; then
  echo "talvorn.pc does not name the install prefix $prefix:" >&2
  cat "$pc" >&2
  exit 1
fi
export PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046
"${CXX:-c++}" $(pkg-config --cflags talvorn) "$source_dir/tests/install/consumer/main.cpp" \
  -o "$stage/consumer-pkg-config" $(pkg-config --libs talvorn)
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer-pkg-config"

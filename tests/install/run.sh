#!/usr/bin/env bash
# Installs the built library into a staging prefix and checks the package as
# an outside project meets it:
#   - the shared object exports none of the generated protobuf classes nor
#     protobuf's inline code, and the package asks for no fmt, and for
#     libacl only where a static link reads it;
#   - every installed header compiles alone under -Wpedantic -Werror;
#   - the consumer and the README's program, as written, with the README's
#     32-bit lines in place of its 64-bit ones, and with the README's lines
#     of its API at a glance in place of its lines after the context, build
#     and run through find_package and through pkg-config.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
stage=$build_dir/install-test
rm -rf "$stage"
mkdir -p "$stage"
cmake --install "$build_dir" --prefix "$stage/prefix" > /dev/null
prefix=$stage/prefix
libpath="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"
cxx=${CXX:-c++}

fail() { echo "install test: $*" >&2; exit 1; }

# Exported symbols: the library's own only.
so=$(find "$prefix" -name 'libtalvorn_client.so.*.*.*')
leaked=$(nm -D --defined-only "$so" | awk '{print $3}' |
  grep -E 'N7talvorn5proto|^_Z(N|NK|TV|TI|TS)6google8protobuf' || true)
[ -z "$leaked" ] || fail "$so exports protobuf symbols:
$(echo "$leaked" | head -5 | c++filt)"

# The package asks only for what its headers use: no fmt for consumers to
# find or link (CMake's own record of the library's private shared
# dependencies may still name it).
pc=$(find "$prefix" -name talvorn.pc)
config_dir=$(dirname "$(find "$prefix" -name talvornConfig.cmake)")
if grep -qE '^Requires.*fmt' "$pc" ||
  grep -qE 'find_dependency\(fmt|INTERFACE_LINK_LIBRARIES.*fmt' "$config_dir"/*.cmake; then
  fail "the package asks for fmt, which no installed header includes"
fi

# Every installed header on its own, pedantic, several at once (the single
# quotes are the inner shell's).
export cxx include_dir=$prefix/include
# shellcheck disable=SC2016
(cd "$include_dir" && find talvorn -name '*.h' | sort) |
  xargs -P "$(nproc)" -I{} bash -c 'echo "#include \"$1\"" |
    "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include_dir" -x c++ - ||
    { echo "install test: $1 does not compile alone under -Wpedantic" >&2; exit 1; }' _ {} ||
  fail "installed headers fail the pedantic check"

# The first fenced C++ block after the README line that is exactly $1.
readme_block() {
  awk -v marker="$1" '$0 == marker {marked = 1; next}
       marked && /^```cpp$/ {inside = 1; next}
       inside && /^```$/ {exit}
       inside {print}' "$source_dir/README.md"
}

# The README's program: the fenced block after the line that names this test.
readme_block '<!-- tests/install builds and runs this program -->' > "$stage/readme_program.cpp"
[ -s "$stage/readme_program.cpp" ] || fail "no program found in README.md"
# The same program with 32-bit words: the fenced block after the line that
# names it replaces the program's lines from "using T" to "tolerance".
readme_block '<!-- tests/install builds and runs the program again with these lines from "using T" to "tolerance" -->' \
  > "$stage/readme_block_32.cpp"
awk 'NR == FNR {block = block $0 "\n"; next}
     /^  using T = / {printf "%s", block; skip = 1}
     skip && /^  const double tolerance = / {skip = 0; next}
     !skip {print}' "$stage/readme_block_32.cpp" "$stage/readme_program.cpp" \
  > "$stage/readme_program_32.cpp"
grep -q '^  using T = uint32_t;' "$stage/readme_program_32.cpp" ||
  fail "no 32-bit lines for the program found in README.md"
# The same program again with the transfer header among its includes and the
# fenced block after the line that names it in place of everything after the
# line that makes the context (the block ends main).
readme_block '<!-- tests/install builds and runs the program again with these lines after "const auto context" -->' \
  > "$stage/readme_block_api.cpp"
[ -s "$stage/readme_block_api.cpp" ] || fail "no lines of the API at a glance found in README.md"
awk 'NR == FNR {block = block $0 "\n"; next}
     {print}
     $0 == "#include \"talvorn/core/Parameter.h\"" {print "#include \"talvorn/transfer/Transfer.h\""}
     /^  const auto context = / {printf "%s", block; exit}' "$stage/readme_block_api.cpp" \
  "$stage/readme_program.cpp" > "$stage/readme_program_api.cpp"
grep -q '^#include "talvorn/transfer/Transfer.h"$' "$stage/readme_program_api.cpp" &&
  grep -q '^  const auto context = ' "$stage/readme_program_api.cpp" ||
  fail "the README's program has no place for the lines of its API at a glance"

cmake -S "$source_dir/tests/install/consumer" -B "$stage/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DREADME_PROGRAM="$stage/readme_program.cpp" \
  -DREADME_PROGRAM_32="$stage/readme_program_32.cpp" \
  -DREADME_PROGRAM_API="$stage/readme_program_api.cpp" > /dev/null
cmake --build "$stage/consumer" > /dev/null
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer/consumer"
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer/readme_program"
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer/readme_program_32"
LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/consumer/readme_program_api"

# The pkg-config file names the staging prefix and carries the language
# level: the consumer needs C++20 and gets no other flag. It requires no
# other package's file (pkg-config sees its folder alone) and names libacl,
# which the library links, for a static link only.
if ! grep -qx "prefix=$prefix" "$pc"; then
  echo "talvorn.pc does not name the install prefix $prefix:" >&2
  cat "$pc" >&2
  exit 1
fi
grep -qx 'Libs.private: -lacl' "$pc" || fail "talvorn.pc does not name libacl in Libs.private"
PKG_CONFIG_LIBDIR=$(dirname "$pc")
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
for program in "$source_dir/tests/install/consumer/main.cpp" "$stage/readme_program.cpp" \
  "$stage/readme_program_32.cpp" "$stage/readme_program_api.cpp"; do
  name=$(basename "$program" .cpp)-pkg-config
  # shellcheck disable=SC2046
  "$cxx" $(pkg-config --cflags talvorn) "$program" -o "$stage/$name" $(pkg-config --libs talvorn)
  LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/$name"
done

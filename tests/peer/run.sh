#!/usr/bin/env bash
# The protobuf peer test: an evaluator written in Python, from what the
# installed package holds and the protocol page, speaks with the library
# through files.
#   tests/peer/run.sh BUILD_DIR [SOURCE_DIR]
# BUILD_DIR holds the built library (scripts/test's build/); the test works
# in BUILD_DIR/peer-test/. Each step is printed:
#   1. the library installs into a staging prefix;
#   2. protoc generates Python classes from the installed schema folder
#      (pkg-config's protodir, which must be CMake's talvorn_PROTO_DIR);
#   3. the library's side (tests/peer/client) builds through find_package;
#   4. it sends the parameter set, seeded ciphertexts, the seeded key map,
#      plain values and its plaintexts of them;
#   5. the evaluator (Debian's /usr/bin/python3 with python3-protobuf, from
#      scripts/install-deps) finds the word width, decodes and checks them,
#      expands A from its seeds, encodes the plain values itself, and puts
#      its answers into the client's inbox (tests/peer/evaluator.py lists
#      them): a product of key switches, rotations, the dense-to-sparse and
#      sparse-to-dense keys, seeded answers and a plaintext of its own;
#   6. the library takes the answers from the inbox and checks what each
#      decrypts to, and that the unfinished one stays;
#   7. the protocol page's identifier snippet, run as printed, gives the
#      set's id;
# steps 4 to 7 on the standard and the conjugate-invariant ring, each with
# 64-bit and with 32-bit words.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
stage=$build_dir/peer-test
python=/usr/bin/python3

step() { echo "peer test: $*"; }

if ! "$python" -c 'import google.protobuf' 2> /dev/null; then
  echo "peer test: $python has no protobuf runtime" \
    "(scripts/install-deps installs python3-protobuf)" >&2
  exit 1
fi

rm -rf "$stage"
mkdir -p "$stage/classes"

step "1. install $build_dir into $stage/prefix"
cmake --install "$build_dir" --prefix "$stage/prefix" > /dev/null
prefix=$stage/prefix
libpath="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"
pc_dir=$(dirname "$(find "$prefix" -name talvorn.pc)")
protodir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=protodir talvorn)

step "2. protoc --python_out from the installed schema folder $protodir"
mapfile -t schema < <(cd "$protodir" && find talvorn -name '*.proto' | sort)
(cd "$protodir" && protoc -I . --python_out="$stage/classes" "${schema[@]}")
echo "   ${schema[*]}"

step "3. build the library's side through find_package"
cmake -S "$source_dir/tests/peer/client" -B "$stage/client" -DCMAKE_PREFIX_PATH="$prefix" \
  > /dev/null
cmake --build "$stage/client" > /dev/null
cmake_protodir=$(cat "$stage/client/proto_dir.txt")
if [ "$cmake_protodir" != "$protodir" ]; then
  echo "peer test: talvorn_PROTO_DIR is $cmake_protodir, talvorn.pc's protodir $protodir" >&2
  exit 1
fi
client() { LD_LIBRARY_PATH="$libpath:${LD_LIBRARY_PATH:-}" "$stage/client/peer_client" "$@"; }

# One session per ring and word width: nothing on the wire names the width;
# the client is told it, the evaluator finds it.
for ring in standard conjugate-invariant; do
  for width in 64 32; do
    session=$stage/session-$ring-$width
    mkdir -p "$session"
    step "4. library ($ring ring, $width-bit words): send the parameter set, ciphertexts, keys" \
      "and plain values"
    client send "$session" "$width" "$ring"

    step "5. evaluator in Python: decode, check, expand A, compute, answer into the inbox"
    "$python" "$source_dir/tests/peer/evaluator.py" --classes "$stage/classes" "$session"

    step "6. library: take the answers from the inbox and decrypt them"
    client receive "$session" "$width" "$ring"

    step "7. the protocol page's identifier snippet, as printed"
    "$python" "$source_dir/tests/peer/identifier_snippet.py" --classes "$stage/classes" \
      --word-bytes $((width / 8)) "$source_dir/docs/evaluator-protocol.md" "$session"
  done
done
step "passed"

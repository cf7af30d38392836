#!/usr/bin/env bash
# Runs the arithmetic and randomness suites under qemu-user as a CPU with
# AVX2 and no AVX-512 ("avx2") or as one without AVX ("noavx"), so the
# run-time kernel choice takes back-ends a newer host never picks, and of
# the key-holder suite the round trips and the modulus budgets under the
# caller's floating-point modes. Death tests stay out (each forks an emulated
# process), but for those budgets' few refusals; so does
# the one direct-evaluation test whose long-double reference is slow to
# emulate. (qemu 7.2 honours DAZ and FTZ and the rounding modes; its MINPD
# under DAZ compares denormals as zeros, as the CPU does, but then returns
# the chosen operand's own bits where the CPU returns zero.)
# Exit status 77 (skipped) when qemu-x86_64 is not installed.
#   tests/emulated/run.sh BUILD_DIR avx2|noavx
set -euo pipefail
build_dir=$1
kind=$2
if ! command -v qemu-x86_64 > /dev/null; then
  echo "qemu-x86_64 not found: emulated run skipped"
  exit 77
fi
case "$kind" in
  # Haswell without the features qemu's TCG does not offer, so it prints no
  # warning for each.
  avx2) cpu=Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-invpcid,-rtm ;;
  noavx) cpu=Nehalem ;;
  *) echo "usage: tests/emulated/run.sh BUILD_DIR avx2|noavx" >&2; exit 2 ;;
esac

report=$(qemu-x86_64 -cpu "$cpu" "$build_dir/tests/emulated/talvorn_backend_report")
echo "$report"
names=$(grep -v '^isa cap: ' <<< "$report" | sed 's/^.*: //')
if grep -q avx512 <<< "$names"; then
  echo "FAIL: an AVX-512 back-end was chosen on $cpu" >&2
  exit 1
fi
# A build capped at portable code takes no vector back-end on either CPU.
cap=$(sed -n 's/^isa cap: //p' <<< "$report")
if [ "$kind" = avx2 ] && [ "$cap" != portable ]; then
  # Every dispatcher with an AVX2 twin must take it.
  for line in "ntt u32: avx2" "ntt u64: avx2" "ntt u64 below 2^50: avx2fma" \
              "element-wise u32: avx2" "element-wise u64: avx2" "client ops u64: avx2" \
              "crt: avx2" "reim: avx2" "keccak lanes: avx2" "narrow sampler: avx2"; do
    grep -qx "$line" <<< "$report" || { echo "FAIL: expected \"$line\"" >&2; exit 1; }
  done
else
  if grep -qv -e '^portable$' -e '^scalar$' <<< "$names"; then
    echo "FAIL: a vector back-end was chosen on $cpu" >&2
    exit 1
  fi
fi

filter='-*DeathTest*:ReimFftTest.EveryBackendMatchesDirectEvaluation'
for suite in arith/talvorn_arith_tests prng/talvorn_prng_tests; do
  echo "== $suite on $cpu"
  qemu-x86_64 -cpu "$cpu" "$build_dir/tests/$suite" --gtest_brief=1 --gtest_filter="$filter"
done
echo "== client/talvorn_client_tests (floating-point modes) on $cpu"
qemu-x86_64 -cpu "$cpu" "$build_dir/tests/client/talvorn_client_tests" --gtest_brief=1 \
  --gtest_filter='UserInterfaceFloatEnvironment*:OrderedDrawsTest.DrawsRunInTheDefaultFloatEnvironment'

#!/usr/bin/env bash
# Installs what the tests need and runs every test: the core suite (release
# and sanitizer builds) through CTest; the Python suite through pytest in the
# project's own virtual environment (build/venv-test, with NumPy, mypy and the
# CPU build of PyTorch); the README's main command, exactly as the README
# prints it, in a fresh virtual environment; the wheels of the oldest and the
# newest CPython with their smoke test and the extras (scripts/wheel.sh); and
# the core for aarch64, cross-compiled with Debian's toolchain and run under
# qemu-aarch64: every kernel family's tests, on an emulated processor with
# every ARM feature and on one with none beyond the baseline, plus one whole
# life of each index type (stage arm64, a few minutes); stage arm64-full runs
# the whole core suite so (on demand only).
#
#   bash scripts/test.sh [core] [sanitize] [python] [readme] [wheel] [arm64] [arm64-full]
#
# runs only the named stages (all but arm64-full when none is named). PYTHON picks
# the interpreter (default python3), KIVO_TEST_VENV the test environment's
# directory (default build/venv-test).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(core sanitize python readme wheel arm64)
for stage in "${stages[@]}"; do
  case "$stage" in core | sanitize | python | readme | wheel | arm64 | arm64-full) ;; *) kivo_fail "unknown stage '$stage'" ;; esac
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

jobs=$(nproc 2>/dev/null || echo 2)
python=${PYTHON:-python3}

# Cheap and first: no file under src/ may include a layer above its own.
echo "== include layers"
"$python" scripts/check_layers.py
if wants core || wants sanitize; then kivo_system_packages "$python" gtest; else kivo_system_packages "$python"; fi

if wants core; then
  echo "== core tests (release)"
  cmake -S . -B build/test-release -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=ON >/dev/null
  cmake --build build/test-release -j "$jobs"
  ctest --test-dir build/test-release --output-on-failure -j "$jobs"
fi

if wants sanitize; then
  echo "== core tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build/test-asan -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_BUILD_TESTS=ON >/dev/null
  cmake --build build/test-asan -j "$jobs"
  ctest --test-dir build/test-asan --output-on-failure -j "$jobs"
fi

if wants python; then
  venv=${KIVO_TEST_VENV:-build/venv-test}
  echo "== Python module tests (virtual environment $venv)"
  kivo_venv "$venv" "$python"
  kivo_pip_install "$venv/bin/python" ".[test,ray]"
  "$venv/bin/python" -m pytest -q
fi

if wants readme; then
  # The README's two commands are the two fenced blocks of its section
  # "The two commands": the first installs and runs the quickstart.
  commands=$(awk '/^## /{section = ($0 == "## The two commands")} section && /^```/{inside = !inside; next} section && inside' README.md)
  main_command=$(printf '%s\n' "$commands" | sed -n 1p)
  test_command=$(printf '%s\n' "$commands" | sed -n 2p)
  [ "$(printf '%s\n' "$commands" | wc -l)" = 2 ] && [ "$test_command" = "bash scripts/test.sh" ] ||
    kivo_fail "README.md's section 'The two commands' must hold two one-line commands, the second 'bash scripts/test.sh'; found:" "$commands"
  fresh=$(mktemp -d)
  trap 'rm -rf "$fresh"' EXIT
  echo "== README main command in a fresh virtual environment: $main_command"
  "$python" -m venv "$fresh/venv"
  (
    export VIRTUAL_ENV=$fresh/venv PATH=$fresh/venv/bin:$PATH
    unset PYTHONPATH PYTHONHOME PYTHON
    bash -c "$main_command"
  ) || kivo_fail "the README's main command failed in a fresh virtual environment: $main_command"
fi

if wants wheel; then
  # The oldest and the newest CPython (and PYTHON's own, for the extras),
  # without the sdist's build by the system's compiler (the python stage
  # built the same sources so); scripts/wheel.sh alone does all of it.
  KIVO_WHEEL_PYTHONS=${KIVO_WHEEL_PYTHONS:-3.9 3.13} KIVO_WHEEL_SDIST_BUILD=0 bash scripts/wheel.sh
fi

if wants arm64 || wants arm64-full; then
  kivo_arm64_packages
  echo "== core tests for aarch64 (cross-compiled, run under qemu-aarch64)"
  started=$(date +%s)
  # The kernel families (every row the emulated processor supports is run
  # directly against the portable one), dispatch and the self-check, and one
  # whole life of each index type; only their test files are built.
  kernels='^(Variants/(Kernels|VectorKernels|MultiKernels)|KernelRegistry|KernelCodebook|KernelDispatch|Dispatch|KernelSelfCheck|PruneBound|IvfCentroidKernels|DotRows|RescoreKernels|ScoreRange|EndToEnd)\.'
  if wants arm64-full; then
    dir=build/test-arm64-full only="" selection=()
  else
    dir=build/test-arm64 selection=(-R "$kernels")
    only="test_kernels;test_multi_kernels;test_dispatch;test_self_check;test_registry;test_bound;test_ivf;test_hnsw_build;test_score_range;test_rescore_kernels;test_end_to_end"
  fi
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
    -DKIVO_BUILD_TESTS=ON -DKIVO_GTEST_SOURCE_DIR=/usr/src/googletest -DKIVO_TEST_ONLY="$only" >/dev/null
  cmake --build "$dir" -j "$jobs" --target kivo_core_tests
  built=$(date +%s)
  # qemu's "max" processor has dotprod, i8mm and SVE; the Cortex-A53 has
  # Advanced SIMD only, so dispatch takes the plain NEON rows there (the
  # first pass's too, which the end-to-end tests reach through the scans).
  QEMU_CPU=max ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${selection[@]}"
  QEMU_CPU=cortex-a53 ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    -R '^(Variants/(Kernels|VectorKernels|MultiKernels)|KernelRegistry|Dispatch|KernelSelfCheck|PruneBound|EndToEnd)\.'
  echo "aarch64 stage: build $((built - started)) s, tests under emulation $(($(date +%s) - built)) s"
fi

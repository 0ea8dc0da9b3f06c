#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the test suite (or the given pytest arguments) under it.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${SANITIZE_VENV:-/tmp/veldra-sanitize}"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/pip" install -q ".[test]" \
    -Cbuild-dir=build/sanitize -Ccmake.define.VELDRA_SANITIZE=address,undefined \
    -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# The interpreter's own allocator hides block boundaries from the sanitizer;
# leak checking is off because the interpreter keeps objects until exit.
export PYTHONMALLOC=malloc
# Tests that need allocations to fail gracefully skip themselves: the
# sanitizer stops the process on an impossible allocation.
export VELDRA_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LD_PRELOAD="$asan:$ubsan" "$venv/bin/python" -m pytest -x -q -p no:cacheprovider "$@"

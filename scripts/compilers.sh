#!/usr/bin/env bash
# Builds the extension with g++ and with clang++, each with every warning
# it enables (-Wall -Wextra -Wpedantic) made an error, then runs the test
# suite (or the given pytest arguments) against the clang++ build.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${COMPILERS_VENV:-/tmp/veldra-compilers}"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
strict=(-Ccmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON)
wheels="$(mktemp -d)"
trap 'rm -rf "$wheels"' EXIT
echo "g++: $(g++ --version | head -n1)"
CXX=g++ "$venv/bin/pip" wheel -q --no-deps -w "$wheels" "${strict[@]}" . >/dev/null
echo "clang++: $(clang++ --version | head -n1)"
# Unstripped, the module keeps the compiler's name in its .comment section.
CXX=clang++ "$venv/bin/pip" install -q --force-reinstall ".[test]" "${strict[@]}" -Cinstall.strip=false >/dev/null
module="$("$venv/bin/python" -c 'import veldra._native as m; print(m.__file__)')"
readelf -p .comment "$module" | grep -q clang || { echo "the installed module was not built by clang++" >&2; exit 1; }
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"

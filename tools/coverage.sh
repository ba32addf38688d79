#!/usr/bin/env bash
# Line and branch coverage of cpp/core and cpp/alg by the test suite.
#
#   tools/coverage.sh [pytest arguments]      (default: the whole suite, tests/)
#
# Builds every extension module with gcov instrumentation in its own build directory and
# installs it into its own prefix beside a copy of the Python package files (as the sanitizer
# job of .ci/run does), runs the tests against that build (child interpreters that tests start
# inherit it and add their counts), then prints, per file, the lines and branches executed.
# The tests run in a tool environment of their own (build/coverage-venv, made on first use
# with the system's site packages, and gcovr from the package index), where no other install
# of the package can shadow the instrumented one.
# Branches that only throw, or that the compiler proved unreachable, are not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
prefix=build/coverage-prefix
tools=build/coverage-venv
if [ ! -x "$tools/bin/gcovr" ]; then
    python3 -m venv --system-site-packages "$tools"
    "$tools/bin/python" -m pip install -q "gcovr>=7"
fi
py="$PWD/$tools/bin/python"

cmake -S . -B "$build" -DVX_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-g" \
    -DPython_EXECUTABLE="$py" > /dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
find "$build" -name '*.gcda' -delete  # the counts of this run only
# Notes of objects whose source has since been removed or renamed would be read as well.
find "$build" -name '*.gcno' -path '*.dir/cpp/*' | while read -r note; do
    src=${note#*.dir/}
    [ -e "${src%.gcno}" ] || rm -f "$note"
done
rm -rf "$prefix"
cp -r python "$prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null

export PYTHONPATH="$PWD/$prefix"
"$py" - "$prefix" <<'PY'
import os, sys
import veltrix3.core
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(veltrix3.core.__file__).startswith(prefix + os.sep), \
    f"veltrix3.core comes from {veltrix3.core.__file__}, not from the instrumented build"
PY
status=0
"$py" -m pytest -q -p no:cacheprovider "${@:-tests}" || status=$?

gcovr=("$tools/bin/gcovr" --root . --object-directory "$build" --filter 'cpp/core/' --filter 'cpp/alg/'
       --exclude-throw-branches --exclude-unreachable-branches --gcov-ignore-parse-errors=negative_hits.warn)
echo
echo "== lines"
"${gcovr[@]}"
echo
echo "== branches"
"${gcovr[@]}" --txt-metric branch
[ "$status" -eq 0 ] || echo "the tests failed (status $status): the figures cover what ran" >&2
exit "$status"

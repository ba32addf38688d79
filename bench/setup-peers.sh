#!/usr/bin/env bash
# Creates a virtual environment holding the peer libraries (bench/peers/requirements.txt)
# and this package, so that bench/compare.py can time both in one process.
#
#   bench/setup-peers.sh [VENV_DIR]        (default: bench/.peers-venv)
#
# The package's own environments stay free of the peers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
venv="${1:-$here/.peers-venv}"
python="${PYTHON:-python3}"

if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip
# A peer that fails to install is skipped by compare.py; the others still go in.
while read -r req; do
    req="${req%%#*}"
    req="$(echo "$req" | xargs)"
    [ -z "$req" ] && continue
    "$venv/bin/python" -m pip install -q "$req" || echo "setup-peers: could not install $req; compare.py will skip it" >&2
done < "$here/peers/requirements.txt"
# The package itself, built from this work tree (its runtime dependencies come from the
# index) in a build directory of its own, so rerunning this script after a change to the
# simulator rebuilds incrementally.
"$venv/bin/python" -m pip install -q scikit-build-core nanobind
"$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir="build/peers-venv" "$root"
echo "peers environment ready: $venv"
echo "run: $venv/bin/python $here/compare.py"

#!/usr/bin/env bash
# Regenerates the .pyi stubs beside the package sources from the installed extension modules.
# Run after `pip install .` whenever a binding's signature or docstring changes.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python}
# Every module of cpp/modules.txt, as a dotted name (package directory + module).
mapfile -t modules < <(awk '$1 !~ /^#/ && NF { gsub("/", ".", $2); print $2 "." $3 }' cpp/modules.txt)
for m in "${modules[@]}"; do
    out="python/${m//./\/}.pyi"
    (cd /tmp && "$python" -m nanobind.stubgen -q -m "$m" -o "$OLDPWD/$out")
done

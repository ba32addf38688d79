#!/usr/bin/env bash
# Regenerates the .pyi stubs beside the package sources from the installed extension modules.
# Run after `pip install .` whenever a binding's signature or docstring changes.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python}
modules=(
    veltrix3.core veltrix3.hamiltonian veltrix3.quantum_info
    veltrix_alg.plugin veltrix_alg.Grover.ampsearch veltrix_alg.Binquad.Binquad
    veltrix_alg.QAOA.qaoa veltrix_alg.QAOA.weightprep veltrix_alg.QAOA.mixerkit
    veltrix_alg.QAOA.perturbo veltrix_alg.Ordlet.Ordlet
    veltrix_alg.QSVM.kerneltrain veltrix_alg.Regkern.Regkern
)
for m in "${modules[@]}"; do
    out="python/${m//./\/}.pyi"
    (cd /tmp && "$python" -m nanobind.stubgen -q -m "$m" -o "$OLDPWD/$out")
done

"""veltrix3: a dense state-vector quantum-circuit SDK.

Submodules: ``veltrix3.core`` (gates, circuits, programs, the CPU simulator),
``veltrix3.hamiltonian`` (Pauli sums) and ``veltrix3.quantum_info`` (state vectors).
"""

// Fusion and execution plan: a circuit is lowered to kernel operations (single-qubit gates
// that follow each other on a qubit multiplied into one matrix, diagonal runs gathered) and
// run block by block of the caches and part by part over the threads.
#pragma once

#include <array>
#include <cstddef>

#include "core/kernels.hpp"

namespace vx::sim {

using Mat2 = std::array<cplx, 4>;

// Bits of every control of `op`, implicit ones (CNOT's first qubit, ...) included.
u64 control_mask(const Op& op);
// Kernel operation of a 2x2 matrix on target t under controls cmask; false for the identity.
bool make_kop(const Mat2& m, int t, u64 cmask, KOp& k);
KOp swap_kop(int qa, int qb, u64 cmask);

// Lowers and runs operations on the state of n qubits at `a`; every operation must lie
// inside the register. Measurements raise ValueError unless skipped.
void run_ops(const Op* ops, std::size_t nops, bool skip_measure, cplx* a, int n);

}  // namespace vx::sim

// Module veltrix_alg.Eigvista.Eigvista (binding: bind/eigvista.cpp).
// Principal-component circuits for two-feature data: a fixed two-bit phase estimation, a
// relabelling of its clock register, a flag set from the clock, and their written-out
// inverses; plus the read-out that turns flagged probabilities into a direction.
//
// Qubit roles by position: 0 flag, 1 and 2 the clock (1 high-order), 3 the target, 4 the
// second target qubit and 7 the work qubit of the four-feature blocks. A builder reads only
// the positions its blocks use; the others may hold anything (the binding leaves -1).
#pragma once

#include <array>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::eigvista {

using Slots = std::array<int, 8>;

// Which optional blocks apply. The tests that choose them (n == 2, tao below the smallest
// eigenvalue, tao from the smallest up to the largest, n == 4) are the caller's; for odd
// operands more than one tao block may hold, and every one that holds is built.
struct PhaseBlocks {
    bool two = false;      // n == 2: the controlled U3 on the target
    bool below = false;    // n == 2 and tao < min(m)
    bool between = false;  // n == 2 and min(m) <= tao < max(m)
    bool four = false;     // n == 4: the 28-gate block on positions 1-4
};

// Hadamards on the clock, the selected blocks, the inverse two-qubit Fourier transform.
Circuit phase_estimation(const Slots& q, const PhaseBlocks& b);
// The exact inverse of phase_estimation for the same arguments, gate by gate.
Circuit phase_estimation_reverse(const Slots& q, const PhaseBlocks& b);

// Clock relabelling: c -> c - 1 mod 4 when `two`; with `four`, (x1, x2, w) -> (x1 AND x2,
// x2, x1 AND NOT x2) from w = 0. X on position 2 always.
Circuit transition(const Slots& q, bool two, bool four);
Circuit transition_reverse(const Slots& q, bool two, bool four);
// flag ^= (x1 OR x2), the clock left as it was.
Circuit cnot_ladder(const Slots& q);

// The whole chain: phase estimation, relabelling, flag, and both inverses.
Circuit chain(const Slots& q, const PhaseBlocks& b);

// A probability as "%.4f" prints it, read back.
double round4(double p);

// Unit direction from the kept (rounded) flag-1 probabilities in their order: the fourth
// roots of the shares of the first and the last entry, scaled to unit length. Throws
// ValueError when nothing was kept or the kept entries sum to zero.
std::array<double, 2> direction(const std::vector<double>& kept);

}  // namespace vx::alg::eigvista

/*
 * Builds the QFT circuit from the most significant qubit down: a Hadamard, then controlled phases
 * from every lower qubit, and finally SWAPs that reverse the register. apply_each() places one
 * single-qubit gate on each listed qubit.
 */
#include "alg/qft.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg {

Circuit qft(const std::vector<int>& qubits) {
    Circuit c;
    const int n = static_cast<int>(qubits.size());
    const double nd = static_cast<double>(n);
    // The gate count is n H + n(n-1)/2 CR + n/2 SWAP. It is computed in double, so a huge n cannot
    // overflow before the check.
    check_circuit_fits(nd * (nd - 1) / 2 + nd + nd / 2, "a QFT on " + std::to_string(n) + " qubits");
    c.ops.reserve(static_cast<std::size_t>(n) * (n + 1) / 2 + n / 2);
    for (int i = n - 1; i >= 0; --i) {
        poll_interrupt();
        c.append(make_gate(Kind::H, {qubits[i]}));
        // pi / 2^(i-j): exact, and 0 (no underflow trap, no overflowing shift) far apart.
        for (int j = i - 1; j >= 0; --j)
            c.append(make_gate(Kind::CR, {qubits[j], qubits[i]}, {std::ldexp(std::numbers::pi, j - i)}));
    }
    // The SWAPs pair the ends inward; for n = 5 they are (0,4) and (1,3), and the middle qubit
    // stays in place.
    for (int k = 0; k < n / 2; ++k) c.append(make_gate(Kind::SWAP, {qubits[k], qubits[n - 1 - k]}));
    return c;
}

Circuit apply_each(Kind kind, const std::vector<int>& qubits) {
    Circuit c;
    c.ops.reserve(qubits.size());
    for (int q : qubits) c.append(make_gate(kind, {q}));
    return c;
}

}  // namespace vx::alg

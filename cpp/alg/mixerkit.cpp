/*
 * Builds XY mixer circuits from one eight-gate two-qubit block, iswap. The parity-partition mixer
 * applies that block to neighbouring positions in two layers, and the complete mixer applies it
 * once to every pair complete_pairs lists. Both mixers pass their gate count to check_circuit_fits
 * before building, and the complete mixer polls for interruption while it appends.
 */
#include "alg/mixerkit.hpp"

#include <numbers>
#include <string>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg::mixerkit {

Circuit iswap(int q1, int q2, double angle) {
    const double half_pi = std::numbers::pi / 2;
    const double minus_half_pi = (-std::numbers::pi) / 2;
    Circuit c;
    c.append(make_gate(Kind::RX, {q1}, {half_pi}));
    c.append(make_gate(Kind::RX, {q2}, {half_pi}));
    c.append(make_gate(Kind::CNOT, {q1, q2}));
    c.append(make_gate(Kind::RX, {q1}, {angle}));
    c.append(make_gate(Kind::RZ, {q2}, {angle}));
    c.append(make_gate(Kind::CNOT, {q1, q2}));
    c.append(make_gate(Kind::RX, {q1}, {minus_half_pi}));
    c.append(make_gate(Kind::RX, {q2}, {minus_half_pi}));
    return c;
}

Circuit parity_partition_xy_mixer(const std::vector<int>& qlist, double beta) {
    const size_t n = qlist.size();
    const double a = -2 * beta;
    // At most n blocks of 8 gates; the check runs before any special case, including n = 1.
    check_circuit_fits(8.0 * static_cast<double>(n),
                       "parity_partition_xy_mixer on " + std::to_string(n) + " qubits");
    Circuit c;
    if (n == 1) {
        c.append(make_gate(Kind::RX, {qlist[0]}, {a}));
        return c;
    }
    if (n == 2) {
        // Two qubits get a single block; the general loops would apply (0,1) and then close the
        // ring with (1,0).
        c.append(iswap(qlist[0], qlist[1], a));
        return c;
    }
    if (n == 0) return c;
    for (size_t i = 0; i + 1 < n; i += 2) c.append(iswap(qlist[i], qlist[i + 1], a));
    // Example: n = 4 gives (0,1), (2,3), then (1,2) and (3,0); n = 5 gives (0,1), (2,3), (1,2),
    // (3,4). The closing pair only arises at j = n - 1, which is odd only for even n.
    for (size_t j = 1; j < n; j += 2) {
        if (j + 1 < n)
            c.append(iswap(qlist[j], qlist[j + 1], a));
        else
            c.append(iswap(qlist[n - 1], qlist[0], a));
    }
    return c;
}

std::vector<std::pair<int, int>> complete_pairs(int n) {
    std::vector<std::pair<int, int>> pairs;
    if (n < 2) return pairs;
    // m is the smallest exponent, at least 1, with 2^m >= n, so each i XOR j of positions below n
    // fits in m bits. Each unordered pair therefore has exactly one nonzero mask and is emitted
    // once.
    int m = 1;
    while ((1 << m) < n) ++m;
    // Masks with k1 bits set, k1 = 1..m, each group in the order of combinations(range(m), k1):
    // walk the index sets lexicographically.
    for (int k1 = 1; k1 <= m; ++k1) {
        std::vector<int> idx(k1);
        for (int t = 0; t < k1; ++t) idx[t] = t;
        for (;;) {
            int mask = 0;
            for (int b : idx) mask |= 1 << b;
            // Example n = 3: mask 1 gives (0,1), mask 2 gives (0,2) and mask 3 gives (1,2); the
            // other partners fall outside 0..2 or repeat with i > j.
            for (int i = 0; i < n; ++i) {
                const int j = i ^ mask;
                if (i < j && j < n) pairs.emplace_back(i, j);
            }
            // Advance to the next combination: the rightmost index not yet at its top value m - k1
            // + t is raised, and the indices after it follow consecutively.
            int t = k1 - 1;
            while (t >= 0 && idx[t] == m - k1 + t) --t;
            if (t < 0) break;
            ++idx[t];
            for (int u = t + 1; u < k1; ++u) idx[u] = idx[u - 1] + 1;
        }
    }
    return pairs;
}

Circuit complete_xy_mixer(const std::vector<int>& qlist, double angle) {
    const double a = -2 * angle;
    // Every pair once: refused before the pair list is made when it could never be held.
    const double n = static_cast<double>(qlist.size());
    // Computed in double, so a large qubit count reaches the check as a large value rather than
    // wrapping.
    check_circuit_fits(8.0 * (n * (n - 1) / 2), "complete_xy_mixer on " + std::to_string(qlist.size()) + " qubits");
    Circuit c;
    const auto pairs = complete_pairs(static_cast<int>(qlist.size()));
    c.ops.reserve(8 * pairs.size());
    std::size_t done = 0;
    for (const auto& [i, j] : pairs) {
        // Polls once every 4096 pairs.
        if ((++done & 0xFFF) == 0) poll_interrupt();
        c.append(iswap(qlist[i], qlist[j], a));
    }
    return c;
}

}  // namespace vx::alg::mixerkit

#include "alg/qft.hpp"

#include <numbers>

namespace vx::alg {

Circuit qft(const std::vector<int>& qubits) {
    Circuit c;
    const int n = static_cast<int>(qubits.size());
    for (int i = n - 1; i >= 0; --i) {
        c.append(make_gate(Kind::H, {qubits[i]}));
        for (int j = i - 1; j >= 0; --j)
            c.append(make_gate(Kind::CR, {qubits[j], qubits[i]},
                               {std::numbers::pi / static_cast<double>(1LL << (i - j))}));
    }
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

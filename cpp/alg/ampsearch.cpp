#include "alg/ampsearch.hpp"

#include "alg/qft.hpp"

namespace vx::alg::ampsearch {

Circuit zero_reflection(const std::vector<int>& qubits) {
    if (qubits.empty()) throw IndexError("zero reflection needs at least one qubit");
    Circuit c = apply_each(Kind::X, qubits);
    std::vector<int> ctrls(qubits.begin(), qubits.end() - 1);
    c.append(op_control(make_gate(Kind::Z, {qubits.back()}), ctrls));
    c.append(apply_each(Kind::X, qubits));
    return c;
}

Circuit mark_state(const std::vector<int>& qubits, const std::vector<bool>& zero) {
    if (qubits.empty()) throw IndexError("marking a state needs at least one qubit");
    if (zero.size() != qubits.size()) throw ValueError("one flag per qubit expected");
    Circuit flips;
    flips.ops.reserve(qubits.size());
    for (std::size_t i = 0; i < qubits.size(); ++i)
        flips.append(zero[i] ? make_gate(Kind::X, {qubits[i]})
                             : make_gate(Kind::BARRIER, {qubits[i]}));
    Circuit c = flips;
    std::vector<int> ctrls(qubits.begin(), qubits.end() - 1);
    c.append(op_control(make_gate(Kind::Z, {qubits.back()}), ctrls));
    c.append(flips);
    return c;
}

double grow_rotation_bound(double m, double cap) {
    const double grown = m * 1.34;
    return cap < grown ? cap : grown;
}

}  // namespace vx::alg::ampsearch

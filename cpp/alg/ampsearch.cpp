/*
 * Builds Grover search circuits from gate primitives. zero_reflection and mark_state both use the
 * same pattern: X flips, a Z on the last qubit controlled by all the others, then the same flips
 * again. append_repeated stacks an amplification block many times, after first checking that the
 * result fits. The two key helpers turn a measured key, given as text or as an index, into one bit
 * per key qubit.
 */
#include "alg/ampsearch.hpp"

#include <string>

#include "alg/qft.hpp"
#include "core/bitkey.hpp"
#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg::ampsearch {

Circuit zero_reflection(const std::vector<int>& qubits) {
    if (qubits.empty()) throw IndexError("zero reflection needs at least one qubit");
    Circuit c = apply_each(Kind::X, qubits);
    // All qubits but the last are controls. With a single qubit the control list is empty.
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
    // The same flips run before and after the controlled Z, so every qubit flagged as zero ends at
    // its input value.
    Circuit c = flips;
    std::vector<int> ctrls(qubits.begin(), qubits.end() - 1);
    c.append(op_control(make_gate(Kind::Z, {qubits.back()}), ctrls));
    c.append(flips);
    return c;
}

void append_repeated(Circuit& dst, const Circuit& block, long long count) {
    if (count <= 0 || block.ops.empty()) return;
    // The size is summed in double, so a huge count cannot wrap before check_circuit_fits sees it.
    const double total = static_cast<double>(dst.ops.size()) +
                         static_cast<double>(block.ops.size()) * static_cast<double>(count);
    check_circuit_fits(total, "a Grover circuit of " + std::to_string(count) + " iterations");
    dst.ops.reserve(dst.ops.size() + block.ops.size() * static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) {
        poll_interrupt();
        dst.append(block);
    }
}

double grow_rotation_bound(double m, double cap) {
    // With cap 4 (n_index 4), the bound goes 1, 1.34, 1.7956, 2.406, 3.224, and then 4, because
    // 4.32 exceeds the cap.
    const double grown = m * 1.34;
    return cap < grown ? cap : grown;
}

std::vector<int> text_key_bits(std::string_view key, long long width) {
    std::string text(key);
    // Only shorter text is padded; longer text is kept whole. For example, "10" at width 4 becomes
    // "10  ".
    if (width > 0 && static_cast<unsigned long long>(width) > text.size()) text.resize(static_cast<std::size_t>(width), ' ');
    return bitkey::bits_of(text);
}

std::vector<int> index_key_bits(std::uint64_t key, int n) {
    std::vector<int> bits(static_cast<std::size_t>(n));
    // Bits at 64 and above are 0, because shifting a 64-bit value that far is undefined. For
    // example, key 6 with n 3 gives {0, 1, 1}.
    for (int i = 0; i < n; ++i) bits[static_cast<std::size_t>(i)] = i < 64 ? static_cast<int>((key >> i) & 1U) : 0;
    return bits;
}

}  // namespace vx::alg::ampsearch

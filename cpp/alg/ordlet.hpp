// Module veltrix_alg.Ordlet.Ordlet (binding: bind/ordlet.cpp).
// Comparator circuits: a result qubit is flipped when a register stands in an order relation
// to a classical number or to a second register. Carry-chain forms use an ancilla register,
// Fourier forms subtract in Fourier space and need only the result qubit(s).
//
// Registers list their least significant qubit first. Every ancilla and result qubit is
// expected in |0> on entry; all gates on them are XOR-type updates or rotations from |0>.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::ordlet {

// x ? v for the relation strings 'geq', 'g', 'seq', 's', 'eq', 'neq'.
enum class Relation { Geq, G, Seq, S, Eq, Neq };

std::optional<Relation> parse_relation(std::string_view s);

// Where a classical value lies with respect to the numbers an n-qubit register holds.
enum class Span { Below, Inside, Above };

// res ^= (q1 OR q2); q1 and q2 are left as they were. Self-inverse.
Circuit qor(int q1, int q2, int res);

// `input` acting only when every control qubit is 0.
Circuit zero_control(const std::vector<int>& ctrls, const Circuit& input);

// Carry chain against a classical integer v. `bits` holds bit i of v at index i (at least
// state.size() entries, used only when span is Inside); `work` the ancillas of links
// 0 .. n-2 and `result` the result qubit, which the last link writes. With `reuse`, every
// link but the last is repeated in reverse order so the work ancillas return to 0.
Circuit int_comparator(Relation rel, Span span, const std::vector<int>& bits, const std::vector<int>& state,
                       const std::vector<int>& work, int result, bool reuse);

// Carry chain against a real value whose nearest integer has the bit list `bits`; the state
// equal to that integer answers 'g' with probability 1 - p and 's' with probability p, every
// other state answers the hard relation. `greater` selects 'g' (else 's'). With `reuse`
// the middle links are repeated in reverse order (the first ancilla keeps its rotation).
Circuit interpolation_comparator(bool greater, Span span, const std::vector<int>& bits, double p,
                                 const std::vector<int>& state, const std::vector<int>& work, int result,
                                 bool reuse);

// Carry chain comparing register x1 (`s1`) with register x2 (`s2`) of any lengths; `work`
// holds at least min(len) - 1 ancillas, `result` receives [x1 rel x2].
Circuit qubit_comparator(Relation rel, const std::vector<int>& s1, const std::vector<int>& s2,
                         const std::vector<int>& work, int result);

// The Fourier comparators hold values up to 2^n, and angles 2*pi*2^i/2^n, as doubles: a
// register may have at most this many qubits. check_fourier_register() raises ValueError,
// naming the register, for a longer one.
constexpr std::size_t kMaxFourierQubits = 1022;
void check_fourier_register(std::size_t n, const char* what);

// Subtracts v from `qlist` (the state register followed by the result qubits `cmp`) in
// Fourier space, adds it back on `state` alone, and flips every `cmp` qubit when `flip`.
Circuit qft_comparator(const std::vector<int>& state, const std::vector<int>& qlist, const std::vector<int>& cmp,
                       double v, bool flip);

// Subtracts x1 (register `s1`, plus one for 'geq' and 's') from `qlist` (= s2 followed by the
// result qubits), restores s2, and flips `result` for 's' and 'seq'. Exact when
// len(s1) <= len(s2). Only the order relations are meaningful here.
Circuit qft_qubit_comparator(Relation rel, const std::vector<int>& s1, const std::vector<int>& s2,
                             const std::vector<int>& qlist, int result);

}  // namespace vx::alg::ordlet

// Shared blocks, named by subject: served by veltrix_alg.QAOA.weightprep (bind/weightprep.cpp)
// and used by other modules' circuits.
// Dicke-state and W-state preparation: the weight-distribution tree and its blocks.
//
// Registers are lists of qubit handles, indexed and sliced with Python's rules (negative
// indices count from the end, slices clip), because the Python layer exposes these blocks
// with list semantics; an index outside a register throws vx::IndexError.
#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::dicke {

using Reg = std::vector<int>;

// Integer division by zero (the core's type, Python's ZeroDivisionError at the binding edge).
using ZeroDivisionError = vx::ZeroDivisionError;

// Python-style element access and slicing of a register.
int at(const Reg& r, long long i);
Reg slice(const Reg& r, std::optional<long long> start, std::optional<long long> stop);

// Binomial coefficient as a float; 0 when k < 0, n < 0 or k > n.
double comb(long long n, long long k);

// The weight-distribution blocks take a `classic` argument whose meaning depends on its Python
// type: None selects the quantum form, an exact int the classical form, anything else the
// quantum form without the one-hot conversion of the block.
struct Classic {
    bool is_none = true;
    std::optional<long long> value;  // set only for an exact int
    static Classic none() { return {}; }
    static Classic of(long long v) { return {false, v}; }
    static Classic other() { return {false, std::nullopt}; }
};

// Controlled RY on q2 (controls q1 and, when given, ctrl_q); compress=false builds it from
// RY, CNOT and TOFFOLI only.
Circuit control_ry(int q1, int q2, double ang, std::optional<int> ctrl_q, bool compress);
// Rotation between |q1=1,q2=0> and |q1=0,q2=1>, optionally controlled on ctrl_q.
Circuit rotation_swap(int q1, int q2, double ang, std::optional<int> ctrl_q, bool compress);
// Padded (unary) to one-hot encoding, or back when reverse is set.
Circuit padded_to_one_hot(const Reg& qb, bool reverse);
// Cyclic shift of qts controlled on qc.
Circuit ladder_plus(const Reg& qts, int qc);

std::vector<double> generate_ry_angles(long long n, long long m, long long nl);
Circuit distribute_weight(const Reg& qb1, const Reg& qb2, long long n, long long m, long long k,
                          const Classic& classic, bool compress);
Circuit weight_reduction(const Reg& qb1, const Reg& qb2, long long k, const Classic& classic);
Circuit weight_distribution_block(const Reg& q_list, long long n, long long m, long long k,
                                  const Classic& classic, bool compress);

Circuit movement_block(const Reg& q_list, bool compress);
Circuit smooth_block(const Reg& q_list, bool compress);

// Split point of a node of n qubits for working weight k; nullopt when n // k is 0.
// Python's floor division and modulo; k = 0 throws ZeroDivisionError.
std::optional<long long> cal_left(long long n, long long k);

struct Node {
    long long start = 0, end = 0;   // half-open range of positions
    std::optional<long long> left;  // size of the upper regime; nullopt for a leaf
};
using Layer = std::vector<Node>;
std::vector<Layer> grow_wbd_tree(long long n, long long k);

Circuit prepare_dicke_state(const Reg& q_list, long long k, bool compress);
Circuit linear_w_state(const Reg& q_list, bool compress);

}  // namespace vx::alg::dicke

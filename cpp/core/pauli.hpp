// Pauli sums: sum_k c_k P_k with P_k a tensor product of X, Y, Z on chosen qubits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/circuit.hpp"

namespace vx {

// One Pauli string, kept as bit masks (x and z parts) so products are cheap.
struct PauliString {
    std::uint64_t x = 0, z = 0;  // X on x&~z, Z on z&~x, Y on x&z
    bool operator<(const PauliString& o) const { return x != o.x ? x < o.x : z < o.z; }
    bool operator==(const PauliString& o) const { return x == o.x && z == o.z; }
};

class PauliOperator {
public:
    PauliOperator() = default;
    // Term text like "Z0 Z2", "X1 Y3" or "" (identity); ValueError on bad text.
    static PauliString parse(const std::string& term);
    static std::string format(const PauliString& p);

    void add(const PauliString& p, cplx c);  // merges like terms, keeps zero coefficients
    void add(const PauliOperator& o);         // in place, term by term
    PauliOperator operator+(const PauliOperator& o) const;
    PauliOperator operator*(const PauliOperator& o) const;  // Pauli algebra with phases
    PauliOperator scaled(cplx c) const;

    const std::map<PauliString, cplx>& terms() const { return terms_; }
    bool operator==(const PauliOperator& o) const { return terms_ == o.terms_; }
    int max_qubit() const;  // -1 when only the identity (or nothing)
    bool z_only() const;
    // Diagonal of a Z-only operator on n qubits (basis-index order); ValueError otherwise.
    std::vector<double> diagonal(int n) const;

private:
    std::map<PauliString, cplx> terms_;
};

}  // namespace vx

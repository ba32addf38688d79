/*
 * Reads and writes Pauli terms as two 64-bit masks per string: an X sets only the x bit of its
 * qubit, a Z only the z bit, and a Y both. An operator maps each string to a complex coefficient,
 * and terms with the same string merge by adding their coefficients. Products are formed term by
 * term, with the phase counted from each qubit's pair of letters. An operator made only of Z terms
 * becomes its real diagonal over n qubits through a Walsh-Hadamard transform.
 */
#include "core/pauli.hpp"

#include <bit>
#include <cctype>
#include <cmath>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"
#include "core/walsh.hpp"

namespace vx {

namespace {

constexpr int kMaxPauliQubit = 63;  // one bit per qubit in a 64-bit mask

[[noreturn]] void bad_term(const std::string& term, const std::string& why) {
    throw ValueError("invalid Pauli term '" + term + "': " + why);
}

// The whole UTF-8 character that starts at term[i]: a message quoting one byte of it would not
// be text.
std::string char_at(const std::string& term, std::size_t i) {
    std::size_t end = i + 1;
    // A byte of 0xC0 or above leads a multibyte sequence whose continuation bytes match 10xxxxxx.
    // An ASCII byte, or a stray continuation byte, is quoted alone.
    if (static_cast<unsigned char>(term[i]) >= 0xC0)
        while (end < term.size() && (static_cast<unsigned char>(term[end]) & 0xC0) == 0x80) ++end;
    return term.substr(i, end - i);
}

}  // namespace

PauliString PauliOperator::parse(const std::string& term) {
    PauliString p;
    std::size_t i = 0;
    const std::size_t n = term.size();
    while (i < n) {
        if (std::isspace(static_cast<unsigned char>(term[i]))) {
            ++i;
            continue;
        }
        const char letter = term[i];
        if (letter != 'X' && letter != 'Y' && letter != 'Z')
            bad_term(term, "expected X, Y or Z followed by a qubit index, got '" + char_at(term, i) + "'");
        ++i;
        const std::size_t start = i;
        long long q = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(term[i]))) {
            q = q * 10 + (term[i] - '0');
            // The check runs after each digit, so q never goes past 639 + 9 and cannot overflow.
            // Leading zeros are accepted, so "Z007" names qubit 7.
            if (q > kMaxPauliQubit)
                bad_term(term, "qubit index out of range (0 to " +
                                   std::to_string(kMaxPauliQubit) + ")");
            ++i;
        }
        if (i == start) bad_term(term, std::string("'") + letter + "' has no qubit index");
        // A letter right after the digits, as in "Z0Z1", is rejected here rather than read as a
        // second factor.
        if (i < n && !std::isspace(static_cast<unsigned char>(term[i])))
            bad_term(term, "factors must be separated by spaces, as in 'Z0 Z1'");
        const std::uint64_t bit = std::uint64_t{1} << q;
        // Checking both masks catches any repeat of a qubit, such as "X1 Z1", whatever the
        // letters.
        if ((p.x | p.z) & bit) bad_term(term, "qubit " + std::to_string(q) + " appears twice");
        if (letter != 'Z') p.x |= bit;
        if (letter != 'X') p.z |= bit;
    }
    return p;
}

std::string PauliOperator::format(const PauliString& p) {
    std::string out;
    std::uint64_t all = p.x | p.z;
    while (all) {
        const int q = std::countr_zero(all);
        all &= all - 1;
        const std::uint64_t bit = std::uint64_t{1} << q;
        // This decodes the encoding that parse uses: x and z set give Y, x alone gives X, and z
        // alone gives Z.
        const char letter = (p.x & bit) ? ((p.z & bit) ? 'Y' : 'X') : 'Z';
        if (!out.empty()) out += ' ';
        out += letter;
        out += std::to_string(q);
    }
    return out;
}

void PauliOperator::add(const PauliString& p, cplx c) {
    // A repeated string adds to the coefficient already stored. A term whose coefficients sum to
    // zero stays in the map.
    auto [it, inserted] = terms_.try_emplace(p, c);
    if (!inserted) it->second += c;
}

void PauliOperator::add(const PauliOperator& o) {
    for (const auto& [p, c] : o.terms_) add(p, c);
}

PauliOperator PauliOperator::operator+(const PauliOperator& o) const {
    PauliOperator r = *this;
    r.add(o);
    return r;
}

PauliOperator PauliOperator::operator*(const PauliOperator& o) const {
    PauliOperator r;
    for (const auto& [a, ca] : terms_) {
        // These split the string into disjoint per-qubit masks of X, Y and Z, so each ordered pair
        // of letters can be counted with a bitwise AND.
        const std::uint64_t xa = a.x & ~a.z, ya = a.x & a.z, za = a.z & ~a.x;
        for (const auto& [b, cb] : o.terms_) {
            const std::uint64_t xb = b.x & ~b.z, yb = b.x & b.z, zb = b.z & ~b.x;
            // Per qubit, XY = iZ, YZ = iX, ZX = iY and the reversed orders give -i.
            const int plus = std::popcount((xa & yb) | (ya & zb) | (za & xb));
            const int minus = std::popcount((ya & xb) | (za & yb) | (xa & zb));
            static const cplx kPhase[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
            // The phase is i^(plus - minus), and the double modulo keeps the index non-negative.
            // Example: X0 times Y0 gives plus 1 and index 1, so the phase is i; the XORs give x 0
            // and z 1, which is Z0, so XY = iZ. Y0 times X0 gives index 3, so the phase is -i.
            const cplx phase = kPhase[((plus - minus) % 4 + 4) % 4];
            r.add(PauliString{a.x ^ b.x, a.z ^ b.z}, phase * ca * cb);
        }
    }
    return r;
}

PauliOperator PauliOperator::scaled(cplx c) const {
    PauliOperator r = *this;
    for (auto& [p, v] : r.terms_) v *= c;
    return r;
}

int PauliOperator::max_qubit() const {
    std::uint64_t all = 0;
    for (const auto& [p, c] : terms_) all |= p.x | p.z;
    // This is the index of the highest qubit that any term touches, or -1 when there are no terms
    // or only identity terms.
    return all ? 63 - std::countl_zero(all) : -1;
}

bool PauliOperator::z_only() const {
    for (const auto& [p, c] : terms_)
        if (p.x) return false;
    return true;
}

std::vector<double> PauliOperator::diagonal(int n) const {
    if (!z_only()) throw ValueError("diagonal() needs an operator made of Z terms only");
    if (n < 0) throw ValueError("the qubit count must be non-negative, got " + std::to_string(n));
    const int need = max_qubit() + 1;
    if (n < need)
        throw ValueError("the operator acts on qubit " + std::to_string(need - 1) +
                         ", which does not fit in " + std::to_string(n) + " qubits");
    double scale = 1.0;
    // The scale starts at 1, so the tolerance stays at least 1e-12 in absolute terms even when all
    // coefficients are tiny.
    for (const auto& [p, c] : terms_) scale += std::abs(c);
    for (const auto& [p, c] : terms_)
        if (std::abs(c.imag()) > 1e-12 * scale)
            throw ValueError("the operator has a complex coefficient on term '" + format(p) +
                             "'; its diagonal is not real");
    check_state_fits(n);

    // The diagonal is the Walsh-Hadamard transform of the coefficients indexed by Z mask:
    // d[b] = sum_z c_z (-1)^popcount(b & z). O(n 2^n) whatever the number of terms.
    const std::size_t dim = std::size_t{1} << n;
    std::vector<double> d = filled_in_pieces<double>(dim);
    // Since every term is Z only, p.z alone indexes it; an identity term lands in d[0] and becomes
    // a constant across the whole diagonal.
    for (const auto& [p, c] : terms_) d[p.z] += c.real();
    walsh_hadamard(d.data(), dim);
    return d;
}

}  // namespace vx

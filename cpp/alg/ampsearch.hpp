// Module veltrix_alg.Grover.ampsearch (binding: bind/ampsearch.cpp).
// Plain-C++ blocks of Grover search (the reflection about |0...0>, the phase flip of one
// named basis state, repeated amplification) and the Grover adaptive search loop, which
// reaches its user (the oracle, the register sizes, the value of a key, the sampler, the
// progress lines) through SearchCallbacks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/circuit.hpp"
#include "core/interrupt.hpp"

namespace vx::alg::ampsearch {

// X on every qubit, Z on the last one controlled by all others, X on every qubit again:
// multiplies |0...0> of `qubits` by -1. `qubits` must not be empty.
Circuit zero_reflection(const std::vector<int>& qubits);

// Phase flip of the one basis state in which qubits[i] is 0 exactly where zero[i] is true.
// Qubits that must be 1 get a BARRIER in place of the X, so every block has the same
// shape. `qubits` must not be empty; `zero` has the same length.
Circuit mark_state(const std::vector<int>& qubits, const std::vector<bool>& zero);

// Appends `block` `count` times (nothing for count <= 0); MemoryError, before anything is
// appended, for a count whose circuit could not be held. Polls for interrupts.
void append_repeated(Circuit& dst, const Circuit& block, long long count);

// Next bound of the adaptive search's rotation count: min(m * 1.34, cap), the product when
// the two are equal.
double grow_rotation_bound(double m, double cap);

// Bits of a measured key given as text, element i for key qubit i: the text padded with
// spaces on the right to `width` characters, read from its end, '1' as 1 and anything else
// as 0.
std::vector<int> text_key_bits(std::string_view key, long long width);

// Bits of a measured key given as the basis index of an n-qubit key register.
std::vector<int> index_key_bits(std::uint64_t key, int n);

// ---------------------------------------------------------------- adaptive search

// How the rotation count of a search is chosen from the bound m: "random" draws it
// uniformly from 1 .. floor(m) - 1 (1 while m < 2), "increase" takes int(m).
enum class Rotation { Random, Increase };

// A measured value against the current threshold: value - threshold < 0, == 0, or neither
// (greater, or unordered).
enum class Verdict { Better, Equal, Other };

// What the adaptive search asks of its user. Keys and values are the user's own types
// (a basis index and a double in C++, Python objects in the binding). Callbacks may throw:
// the search stops and the exception passes through, the threshold left at the last
// improvement.
template <class Key, class Value>
class SearchCallbacks {
public:
    virtual ~SearchCallbacks() = default;

    // The threshold now (read once, at the start of a run).
    virtual Value threshold() = 0;
    // First step of every search: sizes the registers for the current threshold and returns
    // the search's qubits, key register first, then the result register.
    virtual std::vector<int> registers() = 0;
    // The rotation mode, asked at every search after registers().
    virtual Rotation rotation_mode() = 0;
    // A count uniform over 1 .. floor(bound) - 1, for bound >= 2.
    virtual long long draw_rotations(double bound) = 0;
    // The state preparation on the search's qubits at the current threshold: called twice
    // for the amplification operator (the second copy inverted through
    // inverse_preparation) and once more for the leading preparation.
    virtual Circuit preparation(const std::vector<int>& qubits) = 0;
    virtual Circuit inverse_preparation(const std::vector<int>& qubits) {
        return preparation(qubits).dagger();
    }
    // The oracle on the search's qubits at the current threshold: flips the phase of the
    // keys better than it and returns the result register to zero.
    virtual Circuit oracle(const std::vector<int>& qubits) = 0;
    // One shot of `program` (the search circuit, then key qubit i measured into classical
    // bit i): the measured key.
    virtual Key sample(Circuit program) = 0;
    // The classical value of a measured key, and how it stands against the threshold.
    virtual Value value(const Key& key) = 0;
    virtual Verdict judge(const Value& value) = 0;
    // An improvement: the threshold becomes `value`.
    virtual void lower_threshold(const Value& value) = 0;
    virtual bool same_key(const Key& a, const Key& b) = 0;
    // The bits of a minimiser, element i for key qubit i.
    virtual std::vector<int> key_bits(const Key& key) = 0;

    // Progress lines, called only when progress is shown.
    virtual void show_search(long long search, long long rotation_count) = 0;
    virtual void show_improvement(const Key& key, const Value& value) = 0;
    virtual void show_again(const Key& key, const Value& minimum) = 0;
    virtual void show_total(long long searches) = 0;
};

struct SearchSettings {
    int n_index = 0;                  // key qubits
    long long continue_times = 0;     // searches in a row without improvement before the end
    bool show = false;                // progress lines
};

template <class Value>
struct SearchResult {
    std::vector<std::vector<int>> minimisers;  // in order of discovery, distinct
    Value minimum;                             // value of the last improvement, else the start
    long long searches = 0;
};

// The Grover circuit of one search: the preparation, then `count` amplification operators
// (oracle, inverse preparation, reflection about zero over the key qubits, preparation).
// The callbacks are called in the order preparation, inverse preparation, oracle,
// leading preparation.
template <class Key, class Value>
Circuit search_circuit(SearchCallbacks<Key, Value>& cb, const std::vector<int>& qubits,
                       const std::vector<int>& keys, long long count) {
    Circuit keep = cb.preparation(qubits);
    Circuit inverse = cb.inverse_preparation(qubits);
    Circuit amp = cb.oracle(qubits);
    amp.append(inverse);
    amp.append(zero_reflection(keys));
    amp.append(keep);
    Circuit circuit = cb.preparation(qubits);
    append_repeated(circuit, amp, count);
    return circuit;
}

// Grover adaptive search: cycles of one-shot searches, each amplifying the keys better than
// the threshold; an improvement lowers the threshold and starts a new cycle with the
// rotation bound back at 1; without one the bound grows (grow_rotation_bound, capped at
// 2^(n_index/2)). The run ends after `continue_times` searches in a row without improvement
// (at the first when it is 1 or less) or when every key has been measured. Polls for
// interrupts before every search.
template <class Key, class Value>
SearchResult<Value> adaptive_search(SearchCallbacks<Key, Value>& cb, const SearchSettings& s) {
    const double cap = std::pow(2.0, static_cast<double>(s.n_index) / 2.0);
    // Distinct keys a run can measure; never reached beyond 63 key qubits.
    const std::uint64_t all_keys = s.n_index < 64 ? std::uint64_t{1} << s.n_index : 0;
    Value minimum = cb.threshold();
    std::vector<Key> minimisers, measured;
    auto contains = [&cb](const std::vector<Key>& keys, const Key& k) {
        for (const Key& e : keys)
            if (cb.same_key(e, k)) return true;
        return false;
    };
    long long rotations = 0, loops = 1;
    for (bool searching = true; searching;) {
        double m = 1.0;
        loops = 1;
        for (;;) {
            poll_interrupt();
            std::vector<int> qubits = cb.registers();
            long long count = 1;
            if (cb.rotation_mode() == Rotation::Increase)
                count = static_cast<long long>(m);
            else if (m >= 2.0)
                count = cb.draw_rotations(m);
            if (s.show) cb.show_search(loops, count);

            const std::size_t n_keys = std::min(qubits.size(), static_cast<std::size_t>(s.n_index));
            std::vector<int> keys(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(n_keys));
            Circuit program = search_circuit(cb, qubits, keys, count);
            for (int q : keys) program.append(make_measure(q, q));
            Key outcome = cb.sample(std::move(program));
            Value value = cb.value(outcome);
            const Verdict verdict = cb.judge(value);

            if (verdict == Verdict::Better) {
                measured.push_back(outcome);
                minimum = value;
                minimisers.assign(1, outcome);
                if (s.show) cb.show_improvement(outcome, value);
                cb.lower_threshold(value);
                rotations += loops;
                break;
            }
            if (!contains(measured, outcome)) measured.push_back(outcome);
            if (verdict == Verdict::Equal) {
                if (!contains(minimisers, outcome)) minimisers.push_back(outcome);
                if (s.show) cb.show_again(outcome, minimum);
            }
            m = grow_rotation_bound(m, cap);
            if (loops >= s.continue_times || measured.size() == all_keys) {
                searching = false;
                break;
            }
            ++loops;
        }
    }

    SearchResult<Value> r{{}, std::move(minimum), rotations + loops};
    r.minimisers.reserve(minimisers.size());
    for (const Key& k : minimisers) r.minimisers.push_back(cb.key_bits(k));
    if (s.show) cb.show_total(r.searches);
    return r;
}

}  // namespace vx::alg::ampsearch

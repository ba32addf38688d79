// Dense state-vector simulation, sampling and results. The implementation is split by
// concern: memory.* (limits and buffers), parallel.hpp (threaded loops), kernels*.cpp (gate
// kernels, one file per family), plan.* (fusion and execution plan), sampling.* (random
// numbers and sampling), state.cpp (State and run_program).
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/circuit.hpp"

namespace vx {

// Largest register we attempt; beyond it the state cannot be indexed or allocated anyway.
constexpr int kMaxQubits = 40;

// Raises MemoryError when 2^n amplitudes cannot fit in the memory available now.
void check_state_fits(int n);
// Raises MemoryError ("<what> needs ... GiB, but only ... GiB of memory is available") when
// `bytes` cannot fit in the memory available now.
void check_bytes_fit(std::size_t bytes, const std::string& what);

// Bytes of memory a new allocation may take now: what the system has available, within this
// process's cgroup and resource limits.
std::size_t available_memory();

// Raises MemoryError, before anything is built, when a circuit of `ops` operations could not
// be held in the memory available now; `what` names it in the message ("complete_xy_mixer on
// 20000 qubits"). A double, so that the caller's count cannot wrap.
void check_circuit_fits(double ops, const std::string& what);

// ValueError unless the `n` amplitudes at `a` are finite ("<what> contains a non-finite
// entry") and of unit norm to 1e-8 ("<what> must have unit norm, got norm ..."): far above
// what any run of gates drifts by (a few ulps per gate) and far below a real mistake. The
// one rule for data given as a state (amplitude encoding, pickled states).
void check_unit_norm(const cplx* a, std::size_t n, const std::string& what);

// Deterministic generator for sampling; seeded by the caller.
struct Rng {
    std::uint64_t s[4];
    explicit Rng(std::uint64_t seed);
    std::uint64_t next();
    double uniform();  // [0, 1)
    // UniformRandomBitGenerator, for the standard distributions.
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() { return next(); }
};

class State {
public:
    explicit State(int n);  // |0...0>; MemoryError when it cannot fit
    State(const State& o);
    State(State&&) noexcept = default;
    State& operator=(State&&) noexcept = default;
    int nqubits() const { return n_; }
    std::size_t size() const { return size_; }
    cplx* data() { return amp_.get(); }
    const cplx* data() const { return amp_.get(); }

    void apply(const Op& op);
    // Fuses single-qubit gates and runs of diagonal gates, and applies runs of low-qubit gates
    // block by block on large states; measurements raise (before anything is applied) unless
    // skipped (terminal sampling).
    void apply(const Circuit& c, bool skip_measure = false);
    // Probabilities over `qubits` (first listed = least significant bit).
    std::vector<double> marginal(const std::vector<int>& qubits) const;
    std::vector<double> probabilities() const;
    // Projective measurement of one qubit with outcome drawn from rng.
    int measure(int qubit, Rng& rng);

private:
    int n_;
    std::size_t size_ = 0;
    struct FreeAmps {
        std::uint64_t dim;  // amplitudes; large freed states are kept for reuse
        FreeAmps() noexcept : dim(0) {}
        explicit FreeAmps(std::uint64_t d) noexcept : dim(d) {}
        void operator()(cplx* p) const noexcept;
    };
    std::unique_ptr<cplx[], FreeAmps> amp_;
};

// Result of one run: exact state (no measurement) or counts over classical bits.
struct RunResult {
    bool measured = false;
    std::shared_ptr<State> state;                    // exact runs
    std::vector<int> cbits;                          // measured classical bits, ascending
    std::map<std::uint64_t, std::uint64_t> counts;  // bit c of the key = classical bit c
    std::uint64_t shots = 0;
};

// Runs a program of `nqubits` qubits. Terminal measurements are sampled from the final
// distribution in one pass; a program that acts on a measured qubit runs shot by shot.
RunResult run_program(const Circuit& prog, int nqubits, std::uint64_t shots, std::uint64_t seed);

}  // namespace vx

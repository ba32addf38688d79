// Gate kernels: the lowered form of an operation and the loops that apply it to a state.
//
// A circuit is first lowered to kernel operations (see plan.hpp): controls become a bit mask
// and each operation is classified by the shape of its matrix (general, real, diagonal, phase
// on |1> only, bit flip, swap), so that the kernels touch only the amplitudes they must: a
// phase on |1> only the blocks where all its qubits are 1 (a quarter of the state for CZ or
// CR), a controlled gate only those where its controls are. One exception, on purpose: a phase,
// or a gate beyond the caches, whose lowest qubit is 2 to dense_phase also reads the unchanged
// lines between its changed ones (AVX2 kernels, see Walk). One file per kernel
// family: portable (kernels_scalar.cpp), AVX2 (kernels_avx2.cpp), diagonal runs
// (kernels_diagonal.cpp); apply_kop (kernels.cpp) picks one.
#pragma once

#include <cstddef>

#include "core/bits.hpp"
#include "core/circuit.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define VX_X86 1
#endif

namespace vx::sim {

enum class KT : std::uint8_t { Mat, MatReal, Diag, Phase, Flip, Swap };

struct KOp {
    KT type = KT::Mat;
    int t = 0, t2 = 0;  // target; for Swap the other qubit
    u64 cmask = 0;      // control bits
    u64 qmask = 0;      // every qubit touched
    cplx m[4];          // row-major 2x2 (Mat, Diag: m[0], m[3]; Phase: m[3])
};

inline bool is_diag(const KOp& k) { return k.type == KT::Diag || k.type == KT::Phase; }

// The bits that must all be 1 for a diagonal operation to change an amplitude: every qubit of
// a phase on |1> (CZ, CR, controlled U1), the controls of any other diagonal gate.
inline u64 diag_acts_where(const KOp& k) { return k.type == KT::Phase ? k.qmask : k.cmask; }

// Applies one kernel operation to a state of nq qubits at `a`; `par` allows threads. Beyond
// the caches, with the AVX2 kernels, single gates walk the state in plain loops or streaming,
// and take each option (Feature) open to them or not, whichever this process measured to be
// faster for that size (and the option's qubit) on the first gates it applied to one
// (thresholds() may force each).
void apply_kop(const KOp& k, cplx* a, int nq, bool par);

// Several diagonal operations (is_diag) in one pass over the state of n qubits at `a`: over
// the amplitudes where the bits that every one of them needs set (diag_acts_where) are 1.
void apply_diagonal_run(const KOp* ks, std::size_t count, cplx* a, int n, bool par);

// The kernel families behind apply_kop. `pos[0..np)` are the ascending positions of the
// touched qubits (k.qmask) and `count` = 2^nq / 2^np the groups of amplitudes to visit.
void scalar_apply(const KOp& k, cplx* a, const int* pos, int np, u64 count, bool par);
#ifdef VX_X86
// Whether this CPU runs the AVX2 kernels (AVX2 and FMA); found once, at load time.
extern const bool kHaveAvx2;
// The shapes with an AVX2 kernel: every shape but a group that spans the whole state when no
// touched qubit is qubit 0 (then two groups must lie next to each other in one register).
// Touching qubit 0, a register holds both values of that bit: the target's pair, the halves
// a control on qubit 0 keeps or changes, or the halves a swap with qubit 0 trades.
inline bool avx2_fits(const KOp&, const int* pos, u64 count) { return pos[0] == 0 || count >= 2; }
// How a kernel walks a state beyond the caches: plain loops; streaming (prefetches, the four
// places of a walk in turn); or, for pairs of registers whose two sides lie a few kilobytes or
// hundreds of megabytes apart, block by block through a buffer. Within the caches (Cached)
// plain loops over what changes, nothing more.
enum class Walk : std::uint8_t { Cached, Plain, Stream, Blocks };
// What a gate beyond the caches may do besides walking its pairs, each within a range of
// qubits (thresholds().near_pairs, far_pairs, dense_phase) and taken where this machine runs
// it faster (kernels.cpp): read the lines in the gaps between its changed runs too (pairs whose
// lowest qubit is 2 to 5), walk blocks (pairs whose lowest qubit is 5 or more and whose sides
// lie 2^q amplitudes apart, q in near_pairs or from far_pairs on), or, for a phase whose lowest
// qubit is 2 to dense_phase, one pass over the registers it changes that reads the lines
// between them (dense). Each option's qubit: the gate's lowest touched one (gaps, dense), or
// its farther side's (blocks); -1 where the gate cannot take it.
enum Feature : std::uint8_t { kGaps, kBlocks, kDense, kFeatures };
struct Avx2Options {
    int qubit[kFeatures] = {-1, -1, -1};
};
Avx2Options avx2_options(const KOp& k, const int* pos);
// What avx2_apply runs for an operation with the options taken (`take`), found once per
// operation; no options within the caches.
struct Avx2Plan {
    enum Shape : std::uint8_t { Pairs, Ctl0Pairs, Swap0, Q0, Diagonal } shape;
    bool blocks;       // its pairs walk blocks (then Walk::Blocks)
    bool gaps;         // its pairs read the lines between their changed runs too (never with blocks)
    u64 steps;         // loop steps: a pair of registers (one group in each, two groups) when no
                       // touched qubit is 0 and it has pairs, otherwise one register
    int seq_np;        // Diagonal: the qubits that must be 1, ascending, and their bits
    int seq_pos[64];
    u64 seq_cm, sel;   // ... and the bit that picks the entry
};
// `count` groups of amplitudes; take[f]: option f taken (where avx2_options allows it).
Avx2Plan avx2_plan(const KOp& k, const int* pos, int np, u64 count, const bool take[kFeatures]);
// Runs the steps of the operation in the columns [lo, hi) of a walk over four places `spacing`
// steps apart (steps lo + w * spacing + j, w < 4, j < hi - lo; spacing 0: the steps [lo, hi)).
// Walk::Blocks takes the four places one after another.
void avx2_apply(const KOp& k, const Avx2Plan& plan, cplx* a, const int* pos, int np, u64 lo, u64 hi, u64 spacing,
                bool par, Walk walk);  // avx2_fits only
#endif

}  // namespace vx::sim

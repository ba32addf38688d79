// The sizes at which the simulator switches between kernels.
//
// The defaults suit real machines. The environment variable VX_SIM_THRESHOLDS, read once when
// the simulator first needs a threshold, changes them for the whole process. It is a test and
// tuning knob: at the lowest settings, registers of a few qubits take every path that is
// otherwise taken only by large states (threads, cache blocks, fused diagonal runs, phase
// tables), so that tests against a dense reference reach them cheaply.
//
//   VX_SIM_THRESHOLDS=min                      every threshold at its lowest setting
//   VX_SIM_THRESHOLDS=min,scalar               the same, with the portable kernels only
//   VX_SIM_THRESHOLDS=block_qubits=18,l1_qubits=12
//   VX_SIM_THRESHOLDS=stream_qubits=19         single gates stream from 19 qubits, unmeasured
//   VX_SIM_THRESHOLDS=stream_qubits=41         single gates never stream (plain loops only)
//   VX_SIM_THRESHOLDS=near_pairs=0:0,far_pairs=41,dense_phase=1   no blocks, gaps or dense phases
//   VX_SIM_THRESHOLDS=near_pairs=5:9,far_pairs=24,dense_phase=9   all of them, unmeasured
//   VX_SIM_THRESHOLDS=min,measured             the lowest settings, the options measured
//
// Items are comma-separated and applied in order; a name is one of the fields below, `scalar`
// alone means scalar=1, `measured` measure_options=both (after any range), walk_times and
// option_times take two numbers (plain:streaming, not taken:taken), near_pairs two qubits
// (lowest:highest, 0:0 for none). When the variable is set, the settings in force are written
// to stderr once, and so is each choice of the walk for a size of state and of an option for a
// size and qubit (kernels.cpp; a measurement's line, due before its contest is released, says
// so where it is not); an item that is not understood is reported there and ignored.
#pragma once

#include "core/bits.hpp"
#include "core/simulator.hpp"

namespace vx::sim {

// The smallest state that a quarter of the last-level cache cannot hold (the share of it a
// state keeps beside other work); 23 qubits when the cache size is not known.
int default_measure_qubits();

struct Thresholds {
    u64 parallel_min = u64{1} << 17;  // loop iterations from which a loop runs on all threads
    int parallel_qubits = 18;          // smallest state cut into parts that threads run on
    int tile_qubits = 23;              // smallest state whose runs reaching its top qubits go tile by tile
                                       // (below, the state sits in the caches: slower at 20 and 22 qubits)
    int block_qubits = 16;             // cache blocks of runs on low qubits; larger states fuse diagonal runs
    int l1_qubits = 11;                // sub-blocks of those (first level cache); below block_qubits
    int diag_table_terms = 3;          // controlled terms from which a diagonal run builds one phase table
    int diag_table_qubits = 22;        // ... if it touches at most this many qubits (2^22 entries, 64 MiB)
    int marginal_split_qubits = 16;    // largest marginal that each thread gathers on its own
    int stream_qubits = 0;             // smallest state a single gate walks with software prefetch
                                       // and four interleaved walks, whatever is measured; 0 (the
                                       // default): each size from measure_qubits on takes, per kind
                                       // of kernel, the walk that measured faster in this process
                                       // (kernels.cpp), since
                                       // which one is faster depends on the machine (3-8x slower
                                       // on one core of an AMD EPYC, a quarter faster on an Intel
                                       // Xeon with a large shared cache); kMaxQubits + 1: none
    int measure_qubits = default_measure_qubits();  // smallest state whose walk is measured (below,
                                       // the state sits in the caches: plain loops)
    int near_pairs[2] = {5, 9};        // options of single gates on states beyond the caches, each
    int far_pairs = 24;                // within its range of qubits (kernels.hpp, Feature): blocks
                                       // where the two sides of a pair lie 2^q amplitudes apart, q in
                                       // near_pairs or from far_pairs on (512 B-8 KiB apart they
                                       // share cache sets and store buffer slots, 256 MiB and more
                                       // apart memory banks); reads of the gaps where the lowest
                                       // qubit is 2 to min(5, dense_phase), and a phase's one pass
                                       // where it is 2 to dense_phase (1: none)
    int dense_phase = 9;
    bool measure_options[2] = {true, true};  // blocks; gaps and dense phases: each taken where this
                                       // process measured it faster (per size and qubit), since which
                                       // is faster depends on the machine; false (either range given,
                                       // or `min`): taken throughout its range, unmeasured
    double option_times[2] = {0, 0};   // not taken, taken: stand in for the options' measured times
                                       // when positive (tests: the choice follows them)
    double walk_times[2] = {0, 0};     // plain, streaming: stand in for the measured times when
                                       // positive (tests: the choice follows them)
    bool report = false;               // VX_SIM_THRESHOLDS is set: the walks chosen go to stderr too
    bool follow_load = true;           // loops use only the cores of ours that no other task wants now
    bool scalar = false;               // portable kernels even where the AVX2 ones would run
};

// The thresholds in force (the defaults unless VX_SIM_THRESHOLDS says otherwise).
const Thresholds& thresholds();

}  // namespace vx::sim

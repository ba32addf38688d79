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
//
// Items are comma-separated and applied in order; a name is one of the fields below, `scalar`
// alone means scalar=1. When the variable is set, the settings in force are written to stderr
// once; an item that is not understood is reported there and ignored.
#pragma once

#include "core/bits.hpp"
#include "core/simulator.hpp"

namespace vx::sim {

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
    int stream_qubits = kMaxQubits + 1;  // smallest state a single gate walks with software
                                       // prefetch and four interleaved walks; none by default: on
                                       // this project's machines (AMD EPYC, 26 qubits) plain loops
                                       // move memory 3-8x faster on one core, as fast on eight
                                       // (the walks' power-of-two distances share cache sets)
    bool follow_load = true;           // loops use only the cores of ours that no other task wants now
    bool scalar = false;               // portable kernels even where the AVX2 ones would run
};

// The thresholds in force (the defaults unless VX_SIM_THRESHOLDS says otherwise).
const Thresholds& thresholds();

}  // namespace vx::sim

// Reading the simulator's thresholds from the environment.
#include "core/thresholds.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/simulator.hpp"

namespace vx::sim {

namespace {

// The lowest settings: one-qubit blocks within two-qubit blocks, threads from the first
// iteration and the first qubit, a phase table for any controlled term, capped at three
// qubits so that runs over more still take the per-amplitude path.
Thresholds lowest() {
    Thresholds t;
    t.parallel_min = 1;
    t.parallel_qubits = 1;
    t.tile_qubits = 3;
    t.block_qubits = 2;
    t.l1_qubits = 1;
    t.diag_table_terms = 1;
    t.diag_table_qubits = 3;
    t.marginal_split_qubits = 1;
    t.stream_qubits = 1;
    t.measure_qubits = 1;
    t.near_pairs[0] = 5;  // reached by registers of 6 and 7 qubits, far pairs from 8
    t.near_pairs[1] = 6;
    t.far_pairs = 8;
    t.dense_phase = 3;
    // Both options are then taken throughout their ranges without being measured, and loops ignore
    // the load of other tasks.
    t.measure_options[0] = t.measure_options[1] = false;
    t.follow_load = false;
    return t;
}

// strtoll must consume the whole string, so "12x" fails; out-of-range input saturates and then
// fails the hi check, since every hi given here is far below the saturated value.
bool parse_int(const std::string& s, long long lo, long long hi, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Two positive numbers "a:b".
bool parse_pair(const std::string& s, double out[2]) {
    // The string is split at the first colon, so a second colon stays in the right part and stops
    // strtod, and "1:2:3" fails. The bound test also rejects NaN and infinities, and `out` is
    // written only when both parts pass.
    const auto colon = s.find(':');
    if (colon == std::string::npos) return false;
    const std::string part[2] = {s.substr(0, colon), s.substr(colon + 1)};
    double v[2];
    for (int j = 0; j < 2; ++j) {
        char* end = nullptr;
        v[j] = std::strtod(part[j].c_str(), &end);
        if (part[j].empty() || *end != '\0' || !(v[j] > 0 && v[j] < 1e30)) return false;
    }
    out[0] = v[0];
    out[1] = v[1];
    return true;
}

// Two qubit numbers "lo:hi", lo <= hi.
bool parse_range(const std::string& s, int out[2]) {
    // "0:0" passes, the setting for no near pairs, while "9:5" fails.
    const auto colon = s.find(':');
    long long lo = 0, hi = 0;
    if (colon == std::string::npos || !parse_int(s.substr(0, colon), 0, kMaxQubits, lo) ||
        !parse_int(s.substr(colon + 1), 0, kMaxQubits, hi) || lo > hi)
        return false;
    out[0] = static_cast<int>(lo);
    out[1] = static_cast<int>(hi);
    return true;
}

// Applies one item; false when it is not understood.
bool apply_item(const std::string& item, Thresholds& t) {
    // `min` replaces every field but `scalar`, so "scalar,min" and "min,scalar" agree, while an
    // item placed before `min`, as in "block_qubits=18,min", is lost.
    if (item == "min") {
        const bool scalar = t.scalar;
        t = lowest();
        t.scalar = scalar;
        return true;
    }
    if (item == "scalar") {
        t.scalar = true;
        return true;
    }
    if (item == "measured") {
        t.measure_options[0] = t.measure_options[1] = true;
        return true;
    }
    // Each name checks its own range; a known name with a bad value falls through the remaining
    // names to the final else and is reported like an unknown one.
    const auto eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    long long v = 0;
    if (name == "parallel_min" && parse_int(value, 1, 1LL << 40, v)) t.parallel_min = static_cast<u64>(v);
    else if (name == "parallel_qubits" && parse_int(value, 1, kMaxQubits + 1, v)) t.parallel_qubits = static_cast<int>(v);
    else if (name == "tile_qubits" && parse_int(value, 3, kMaxQubits + 1, v)) t.tile_qubits = static_cast<int>(v);
    else if (name == "block_qubits" && parse_int(value, 2, kMaxQubits, v)) t.block_qubits = static_cast<int>(v);
    else if (name == "l1_qubits" && parse_int(value, 1, kMaxQubits - 1, v)) t.l1_qubits = static_cast<int>(v);
    else if (name == "diag_table_terms" && parse_int(value, 1, 1LL << 30, v)) t.diag_table_terms = static_cast<int>(v);
    else if (name == "diag_table_qubits" && parse_int(value, 1, 26, v)) t.diag_table_qubits = static_cast<int>(v);
    else if (name == "marginal_split_qubits" && parse_int(value, 0, 24, v)) t.marginal_split_qubits = static_cast<int>(v);
    else if (name == "stream_qubits" && parse_int(value, 0, kMaxQubits + 1, v)) t.stream_qubits = static_cast<int>(v);
    else if (name == "measure_qubits" && parse_int(value, 1, kMaxQubits + 1, v)) t.measure_qubits = static_cast<int>(v);
    else if (name == "near_pairs" && parse_range(value, t.near_pairs)) t.measure_options[0] = false;
    else if (name == "far_pairs" && parse_int(value, 1, kMaxQubits + 1, v)) {
        // Giving far_pairs or near_pairs turns off the measured choice of blocks, as dense_phase
        // does for gaps and dense phases; a later `measured` turns both back on.
        t.far_pairs = static_cast<int>(v);
        t.measure_options[0] = false;
    } else if (name == "dense_phase" && parse_int(value, 1, kMaxQubits, v)) {
        t.dense_phase = static_cast<int>(v);
        t.measure_options[1] = false;
    }
    else if (name == "walk_times" && parse_pair(value, t.walk_times)) {}
    else if (name == "option_times" && parse_pair(value, t.option_times)) {}
    else if (name == "follow_load" && parse_int(value, 0, 1, v)) t.follow_load = v != 0;
    else if (name == "scalar" && parse_int(value, 0, 1, v)) t.scalar = v != 0;
    else return false;
    return true;
}

// An unset variable leaves the defaults with `report` false and writes nothing, while a set one,
// even an empty one, prints the settings. Items are split at commas, `at <= size` keeps the item
// after the last comma, and empty items such as those in ",," are skipped silently.
Thresholds from_environment() {
    Thresholds t;
    const char* env = std::getenv("VX_SIM_THRESHOLDS");
    if (!env) return t;
    const std::string spec(env);
    std::size_t at = 0;
    while (at <= spec.size()) {
        std::size_t end = spec.find(',', at);
        if (end == std::string::npos) end = spec.size();
        const std::string item = spec.substr(at, end - at);
        if (!item.empty() && !apply_item(item, t))
            std::fprintf(stderr, "VX_SIM_THRESHOLDS: ignored '%s'\n", item.c_str());
        at = end + 1;
    }
    t.report = true;
    // This is checked after all items, since block_qubits and l1_qubits may come in either order:
    // block_qubits=10 alone leaves the default l1_qubits of 11 and so uses 9.
    if (t.l1_qubits >= t.block_qubits) {
        std::fprintf(stderr, "VX_SIM_THRESHOLDS: l1_qubits must be below block_qubits; l1_qubits=%d used\n",
                     t.block_qubits - 1);
        t.l1_qubits = t.block_qubits - 1;
    }
    std::fprintf(stderr,
                 "VX_SIM_THRESHOLDS: parallel_min=%llu parallel_qubits=%d tile_qubits=%d block_qubits=%d "
                 "l1_qubits=%d diag_table_terms=%d diag_table_qubits=%d marginal_split_qubits=%d stream_qubits=%d "
                 "measure_qubits=%d near_pairs=%d:%d far_pairs=%d dense_phase=%d measure_blocks=%d measure_dense=%d "
                 "follow_load=%d scalar=%d",
                 static_cast<unsigned long long>(t.parallel_min), t.parallel_qubits, t.tile_qubits, t.block_qubits, t.l1_qubits,
                 t.diag_table_terms, t.diag_table_qubits, t.marginal_split_qubits, t.stream_qubits, t.measure_qubits,
                 t.near_pairs[0], t.near_pairs[1], t.far_pairs, t.dense_phase, t.measure_options[0] ? 1 : 0,
                 t.measure_options[1] ? 1 : 0, t.follow_load ? 1 : 0, t.scalar ? 1 : 0);
    if (t.walk_times[0] > 0) std::fprintf(stderr, " walk_times=%g:%g", t.walk_times[0], t.walk_times[1]);
    if (t.option_times[0] > 0) std::fprintf(stderr, " option_times=%g:%g", t.option_times[0], t.option_times[1]);
    std::fprintf(stderr, "\n");
    return t;
}

}  // namespace

// Grows n until 16 << n bytes exceed a quarter of the cache: a 32 MiB L3 gives a quarter of 2^23,
// reached at n = 19, so n ends at 20, while a 1 MiB L2 alone gives 15, which the clamp raises to
// 16. The L2 size is used when the L3 size is unknown or zero.
int default_measure_qubits() {
    long llc = -1;
#ifdef _SC_LEVEL3_CACHE_SIZE
    llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
    if (llc <= 0) return 23;
    int n = 0;
    while (n < 40 && (u64{16} << n) <= static_cast<u64>(llc) / 4) ++n;
    return std::clamp(n, 16, 30);
}

// A function-local static: the environment is read, and any report printed, once at the first
// call, and later changes to the variable have no effect.
const Thresholds& thresholds() {
    static const Thresholds t = from_environment();
    return t;
}

}  // namespace vx::sim

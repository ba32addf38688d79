// veltrix3.core: gates, circuits, programs, the CPU simulator and its results.
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "bind/common.hpp"
#include "core/bitkey.hpp"
#include "core/encode.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vx::Circuit;
using vx::Kind;
using vx::Op;

namespace {

// ---------------------------------------------------------------- gates

// A gate built in place, without make_gate's temporaries (this is the per-gate cost of every
// circuit a Python loop builds). to_qubit and to_angle have already applied make_gate's
// checks on handles and angles; only distinct handles are left, and when they are not,
// make_gate itself raises its error.
Op fast_gate(Kind k, std::initializer_list<int> qs, std::initializer_list<double> ps = {}) {
    const int* q = qs.begin();
    const size_t nq = qs.size();
    // Only up to three handles are compared: with two, q[0] against q[1]; with three, q[2] also
    // against both. For example, TOFFOLI(0, 1, 0) fails the q[2] test and takes the make_gate
    // path, which builds the same Op with its own checks.
    const bool distinct = nq < 2 || (q[0] != q[1] && (nq < 3 || (q[2] != q[0] && q[2] != q[1])));
    if (!distinct) return vx::make_gate(k, std::vector<int>(qs), std::vector<double>(ps));
    Op op;
    op.kind = k;
    op.qubits.assign(qs);
    const double* p = ps.begin();
    const size_t np = ps.size();
    // Three parameter slots are written whatever the kind, and unused ones are zero. For example,
    // RX stores {theta, 0, 0} and U2 stores {phi, lam, 0}. Readers such as op_tuple expose only
    // the first kind_nparams of them.
    op.params = {np > 0 ? p[0] : 0.0, np > 1 ? p[1] : 0.0, np > 2 ? p[2] : 0.0};
    return op;
}

// One handle is always distinct, so a plain single-qubit gate always takes the in-place path.
Op gate1(Kind k, nb::handle q) { return fast_gate(k, {vxb::to_qubit(q)}); }

// Returns (name, qubits, controls, params). Only the kind's own count of angles is listed, so the
// zero-filled spare slots stay hidden.
nb::tuple op_tuple(const Op& op) {
    nb::list params = vxb::new_list();
    for (int j = 0; j < vx::kind_nparams(op.kind); ++j) params.append(op.params[j]);
    nb::list qs = vxb::new_list(), cs = vxb::new_list();
    for (int q : op.qubits) qs.append(q);
    for (int q : op.controls) cs.append(q);
    // For a measurement, the fourth item carries the classical bit as a one-tuple in place of the
    // angles.
    if (op.kind == Kind::MEASURE) return nb::make_tuple("MEASURE", qs, cs, nb::make_tuple(op.cbit));
    return nb::make_tuple(vx::kind_name(op.kind), qs, cs, nb::tuple(params));
}

// Builds text such as "RX(0, 0.5)" or "CNOT(0, 1).control([2])". A measurement ends its argument
// list with " -> c" and its classical bit.
std::string op_repr(const Op& op) {
    std::string s = vx::kind_name(op.kind);
    s += "(";
    for (size_t j = 0; j < op.qubits.size(); ++j) s += (j ? ", " : "") + std::to_string(op.qubits[j]);
    char buf[64];
    for (int j = 0; j < vx::kind_nparams(op.kind); ++j) {
        // %.17g prints enough digits for the printed angle to read back as the same double.
        std::snprintf(buf, sizeof buf, ", %.17g", op.params[j]);
        s += buf;
    }
    if (op.kind == Kind::MEASURE) s += " -> c" + std::to_string(op.cbit);
    s += ")";
    if (!op.controls.empty()) {
        s += ".control([";
        for (size_t j = 0; j < op.controls.size(); ++j) s += (j ? ", " : "") + std::to_string(op.controls[j]);
        s += "])";
    }
    return s;
}

// The InUse guard stays up for the whole loop, not just per operation, because poll_interrupt can
// run a Python signal handler. While the guard is up, appends to this circuit are refused by
// check_unread.
nb::list ops_list(const Circuit& c) {
    const vxb::InUse reading(c.readers.n);
    nb::list out = vxb::new_list();
    for (const Op& op : c.ops) {
        vx::poll_interrupt();  // a few microseconds an operation: seconds for an encoding
        out.append(op_tuple(op));
    }
    return out;
}

// The result is a dim x dim complex array with dim = 2^n. For example, a circuit whose highest
// qubit is 2 gives n = 3 and an 8 x 8 matrix.
vxb::NumpyMat<vx::cplx> unitary_array(const Circuit& c, nb::handle n_obj) {
    int n = n_obj.is_none() ? c.max_qubit() + 1 : vxb::to_qubit(n_obj);
    std::vector<vx::cplx> u;
    {
        // The read guard covers only the C++ computation; it is released before the NumPy array is
        // built.
        const vxb::InUse reading(c.readers.n);
        u = vx::circuit_unitary(c, n);
    }
    const size_t dim = size_t{1} << n;
    return vxb::to_numpy(std::move(u), dim, dim);
}

// Rejects a selection naming the same bit twice ("qubit" or "classical bit" in the message).
void check_no_repeats(const std::vector<int>& sel, const char* what) {
    // The caller's order is kept because the selection is sorted in a copy. After sorting, equal
    // values sit side by side, so the smallest repeated value is the one reported: [3, 1, 3] gives
    // "qubit 3 is listed twice".
    std::vector<int> s(sel);
    std::sort(s.begin(), s.end());
    auto it = std::adjacent_find(s.begin(), s.end());
    if (it != s.end())
        throw nb::value_error((std::string(what) + " " + std::to_string(*it) + " is listed twice").c_str());
}

// ---------------------------------------------------------------- results

struct Result {
    // A null pointer means nothing has run yet. Copies of a Result share one RunResult, and a new
    // run gives the machine a new pointer rather than changing the old object.
    std::shared_ptr<vx::RunResult> r;
};

// Every accessor goes through this check first, so a QResult taken before any run raises a
// ValueError instead of dereferencing null.
const vx::RunResult& need(const Result& res) {
    if (!res.r) throw nb::value_error("no program has been run on this simulator yet");
    return *res.r;
}

// Classical bits to read from a measured run: the listed ones (each must have been measured)
// or, with no list, all measured bits with the highest address first in the key.
std::vector<int> selected_cbits(const vx::RunResult& r, nb::handle qubits) {
    if (qubits.is_none()) return r.cbits;  // ascending: first = least significant
    std::vector<int> sel = vxb::to_qubits(qubits);
    check_no_repeats(sel, "classical bit");
    // binary_search needs r.cbits in ascending order. result_from_state enforces that order for
    // unpickled results.
    for (int c : sel)
        if (!std::binary_search(r.cbits.begin(), r.cbits.end(), c))
            throw nb::value_error(("classical bit " + std::to_string(c) + " was not measured").c_str());
    return sel;
}

std::vector<int> selected_qubits(const vx::RunResult& r, nb::handle qubits) {
    std::vector<int> sel;
    if (qubits.is_none()) {
        // With no list, the selection is every qubit of the simulated state, 0..nqubits()-1, in
        // ascending order.
        for (int q = 0; q < r.state->nqubits(); ++q) sel.push_back(q);
    } else {
        sel = vxb::to_qubits(qubits);
        check_no_repeats(sel, "qubit");
    }
    return sel;
}

// Exact marginal over `sel`; qubits the program never touched (beyond its register) are |0>.
std::vector<double> padded_marginal(const vx::State& st, const std::vector<int>& sel) {
    // inside holds the selected qubits that exist in the state, and where holds their positions in
    // sel. Selected qubits beyond the register are |0> and are only padded in.
    std::vector<int> inside;
    std::vector<int> where;
    for (size_t j = 0; j < sel.size(); ++j)
        if (sel[j] < st.nqubits()) {
            inside.push_back(sel[j]);
            where.push_back(static_cast<int>(j));
        }
    // When every selected qubit exists, the state's marginal already has the requested bit order,
    // so no scatter is needed.
    if (inside.size() == sel.size()) return st.marginal(sel);
    std::vector<double> part = st.marginal(inside);
    std::vector<double> out = vx::filled_in_pieces<double>(std::size_t{1} << sel.size());
    vx::in_polled_pieces(part.size(), [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t v = lo; v < hi; ++v) {
            std::uint64_t w = 0;
            // This scatters bit j of the inner outcome to bit where[j] of the full key. For
            // example, with a 2-qubit state and sel = [3, 0, 1], where = [1, 2], so v = 3 maps to
            // w = 6. Keys with bit 0 set (qubit 3 reading 1) are never written.
            for (size_t j = 0; j < where.size(); ++j) w |= ((v >> j) & 1) << where[j];
            out[w] = part[v];
        }
    });
    return out;
}

using Counts = std::map<std::uint64_t, std::uint64_t>;

// Runs f(key, count) for every entry of `counts` in key order, polling for signals every
// kPollPiece entries: millions of shots may leave millions of keys.
template <class F>
void for_each_count(const Counts& counts, F&& f) {
    // k counts the entries visited; every kPollPiece-th entry polls before f is called.
    std::size_t k = 0;
    for (const auto& [key, n] : counts) {
        if (++k % vx::kPollPiece == 0) vx::poll_interrupt();
        f(key, n);
    }
}

// Frequencies over the selected classical bits, keyed by the packed selection value; the
// run's own counts when they are keyed so already (bits 0..k-1 measured and selected in
// order), else folded into `out`.
const Counts& folded_counts(const vx::RunResult& r, const std::vector<int>& sel, Counts& out) {
    // The fast path needs the selection to be exactly 0, 1, ..., k-1 and to equal the measured
    // bits. For example, cbits [0, 1, 2] with the same selection returns the run's map itself.
    // cbits [0, 2] always folds.
    bool identity = sel == r.cbits;
    for (size_t j = 0; identity && j < sel.size(); ++j) identity = sel[j] == static_cast<int>(j);
    if (identity) return r.counts;
    // The returned reference is either r.counts or out, so the caller's out map must outlive every
    // use of the result.
    for_each_count(r.counts, [&](std::uint64_t w, std::uint64_t c) {
        std::uint64_t v = 0;
        // Bit j of the folded key is bit sel[j] of the stored key. For example, sel = [2, 0] and
        // stored key 0b101 give v = 0b11. Distinct stored keys may fold to the same v, so their
        // counts are added together.
        for (size_t j = 0; j < sel.size(); ++j) v |= ((w >> sel[j]) & 1) << j;
        out[v] += c;
    });
    return out;
}

// A measured run reports observed frequencies over classical bits. An exact run reports marginals
// over qubits.
nb::dict prob_dict(const Result& res, nb::handle qubits) {
    const vx::RunResult& r = need(res);
    nb::dict d = vxb::new_dict();
    if (r.measured) {
        std::vector<int> sel = selected_cbits(r, qubits);
        // The selection is validated before this early return, so a bad list still raises even
        // with zero shots. With no shots there is nothing to divide by, and the dict stays empty.
        if (r.shots == 0) return d;
        const double shots = static_cast<double>(r.shots);
        Counts folded;
        for_each_count(folded_counts(r, sel, folded), [&](std::uint64_t v, std::uint64_t c) {
            d[nb::str(vx::bitkey::key_of(v, static_cast<int>(sel.size())).c_str())] = static_cast<double>(c) / shots;
        });
        return d;
    }
    std::vector<int> sel = selected_qubits(r, qubits);
    // The 26-bit cap comes before the memory check, so 1 << k and the 2^k loop stay bounded.
    if (sel.size() > 26) throw nb::value_error("a probability dict is limited to 26 qubits; use fewer qubits");
    const int k = static_cast<int>(sel.size());
    // A key string, a float and a slot of the table for each of the 2^k outcomes.
    vxb::check_result_fits(std::ldexp(1.0, k), 160.0 + k, "a probability dict of " + std::to_string(k) + " qubits");
    // The marginal is computed only after check_result_fits has accepted 2^k entries.
    std::vector<double> p = padded_marginal(*r.state, sel);
    std::string key;
    vx::in_polled_pieces(p.size(), [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t v = lo; v < hi; ++v) {
            // write_key rewrites the single key buffer for each v, so no new string is allocated
            // per outcome.
            vx::bitkey::write_key(v, k, key);
            d[nb::str(key.c_str(), key.size())] = p[v];
        }
    });
    return d;
}

// Appends the values to a list, polling for signals: a list of 2^26 floats takes seconds.
void append_all(nb::list& out, const std::vector<double>& p) {
    // Appends run while holding the GIL, and the pieces let pending signals be polled between
    // chunks.
    vx::in_polled_pieces(p.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t v = lo; v < hi; ++v) out.append(p[v]);
    });
}

// Unlike the dict, the list always has 2^k entries, indexed by the packed value of the selected
// bits.
nb::list prob_list(const Result& res, nb::handle qubits) {
    const vx::RunResult& r = need(res);
    nb::list out = vxb::new_list();
    if (r.measured) {
        std::vector<int> sel = selected_cbits(r, qubits);
        // The cap keeps 1 << sel.size() within a size the following allocation can hold.
        if (sel.size() > 26) throw nb::value_error("a probability list is limited to 26 bits");
        std::vector<double> p = vx::filled_in_pieces<double>(std::size_t{1} << sel.size());
        // With zero shots, no division happens and every entry keeps the value filled_in_pieces
        // gave it.
        if (r.shots) {
            Counts folded;
            for_each_count(folded_counts(r, sel, folded), [&](std::uint64_t v, std::uint64_t c) {
                p[v] = static_cast<double>(c) / static_cast<double>(r.shots);
            });
        }
        // Only observed outcomes were written into p; indexes no shot reached keep the value they
        // were filled with.
        append_all(out, p);
        return out;
    }
    std::vector<int> sel = selected_qubits(r, qubits);
    if (sel.size() > 26) throw nb::value_error("a probability list is limited to 26 qubits; use fewer qubits");
    vxb::check_result_fits(std::ldexp(1.0, static_cast<int>(sel.size())), 40.0,
                           "a probability list of " + std::to_string(sel.size()) + " qubits");
    append_all(out, padded_marginal(*r.state, sel));
    return out;
}

// Counts cover every measured bit, packed in ascending order. For example, cbits [1, 3] fold
// stored key 0b1010 to 0b11, which gives a 2-character key.
nb::dict counts_dict(const Result& res) {
    const vx::RunResult& r = need(res);
    if (!r.measured) throw nb::value_error("get_counts() needs a program with measurements");
    nb::dict d = vxb::new_dict();
    const int k = static_cast<int>(r.cbits.size());
    Counts folded;
    std::string key;  // one buffer for every key
    // Counts of measured bits that are not 0..k-1 are refolded on every call; they are not cached.
    for_each_count(folded_counts(r, r.cbits, folded), [&](std::uint64_t v, std::uint64_t c) {
        vx::bitkey::write_key(v, k, key);
        d[nb::str(key.data(), key.size())] = c;
    });
    return d;
}

// A simulator keeps only its latest Result. result() hands out a copy sharing the same pointer, so
// an older QResult keeps the outcome it was taken from after later runs.
struct Machine {
    Result last;
};

// ---------------------------------------------------------------- pickled states

// A result as (measured, amplitudes or None, classical bits, counts as (key, count) pairs,
// shots); None for a simulator that has run nothing.
nb::object result_state(const Result& res) {
    if (!res.r) return nb::none();
    const vx::RunResult& r = *res.r;
    nb::list cbits = vxb::new_list(), counts = vxb::new_list();
    for (int c : r.cbits) cbits.append(c);
    // Pairs are saved in ascending key order, as the map iterates, with a poll every kPollPiece
    // entries.
    for_each_count(r.counts, [&](std::uint64_t key, std::uint64_t n) { counts.append(nb::make_tuple(key, n)); });
    nb::object amps = r.state ? vxb::amplitudes_state(*r.state) : nb::none();
    return nb::make_tuple(r.measured, amps, nb::tuple(cbits), nb::tuple(counts), r.shots);
}

// A result passes only as a run leaves one. An exact run keeps unit-norm amplitudes and
// nothing else; a measured one keeps no amplitudes, its measured bits (distinct, ascending,
// below 64), at most 2**40 shots (none too), and positive counts under distinct keys naming
// measured bits only, adding up to the shots.
std::shared_ptr<vx::RunResult> result_from_state(nb::handle state) {
    // None restores a simulator that has never run, whose Result pointer is null.
    if (state.is_none()) return nullptr;
    nb::tuple t = vxb::state_items(state, 5, "QResult");
    if (!PyBool_Check(t[0].ptr())) throw nb::type_error("state of a QResult: whether it was measured must be a bool");
    auto r = std::make_shared<vx::RunResult>();
    r->measured = t[0].is(Py_True);
    // The amplitude slot must be None exactly when the run was measured. For example, (True, amps,
    // ...) and (False, None, ...) are both rejected.
    if (r->measured != t[1].is_none())
        throw nb::value_error("state of a QResult: amplitudes belong to an exact run, and only to one");
    if (!r->measured) r->state = std::make_shared<vx::State>(vxb::state_from_amplitudes(t[1]));
    r->cbits = vxb::state_ints(t[2], "the result's classical bits");
    if (!std::is_sorted(r->cbits.begin(), r->cbits.end()) ||
        std::adjacent_find(r->cbits.begin(), r->cbits.end()) != r->cbits.end() ||
        (!r->cbits.empty() && r->cbits.back() >= 64))
        throw nb::value_error("state of a QResult: classical bits must be distinct, ascending and below 64");
    // This is checked after the ordering test, so the error for an empty or a non-empty list
    // depends only on the run type.
    if (r->measured == r->cbits.empty())
        throw nb::value_error("state of a QResult: a measured run has classical bits, an exact one none");
    // state_uint bounds the shot count at 2^40. A value of 0 is allowed in both run types.
    r->shots = vxb::state_uint(t[4], std::uint64_t{1} << 40, "state of a QResult: the shot count");
    if (!r->measured && r->shots) throw nb::value_error("state of a QResult: an exact run takes no shots");
    if (!PyTuple_Check(t[3].ptr())) throw nb::type_error("state of a QResult: the counts must be a tuple of pairs");
    // bits is the mask of measured classical bits, and left counts down the shots still
    // unaccounted for. For example, cbits [0, 2] give bits = 0b101, and a key of 0b010 is
    // rejected.
    std::uint64_t bits = 0, left = r->shots;
    const char* total_msg = "state of a QResult: the counts must add up to the shots";
    for (int c : r->cbits) bits |= std::uint64_t{1} << c;
    for (nb::handle pair : t[3]) {
        nb::tuple kv = vxb::state_items(pair, 2, "QResult count");
        const std::uint64_t key = vxb::state_uint(kv[0], ~std::uint64_t{0}, "state of a QResult: a count's key");
        if (key & ~bits) throw nb::value_error("state of a QResult: a count's key names an unmeasured bit");
        const std::uint64_t n = vxb::state_uint(kv[1], ~std::uint64_t{0}, "state of a QResult: a count");
        if (n == 0) throw nb::value_error("state of a QResult: a count must be positive (unseen keys are absent)");
        if (!r->counts.emplace(key, n).second) throw nb::value_error("state of a QResult: a key is listed twice");
        // n is compared with left before subtracting, so the unsigned left can never wrap below
        // zero.
        if (n > left) throw nb::value_error(total_msg);
        left -= n;
    }
    // Any shots not covered by the listed counts are an error, just as an excess is.
    if (left != 0) throw nb::value_error(total_msg);
    return r;
}

// The circuit is parsed by the shared circuit reader first; then any operation other than MEASURE
// is refused.
vx::Measurement measurement_from_state(nb::handle state) {
    vx::Circuit c = vxb::circuit_from_state(state);
    for (const Op& op : c.ops)
        if (op.kind != Kind::MEASURE) throw nb::value_error("state of a QMeasure: it holds measurements only");
    return vx::Measurement{std::move(c)};
}

// A declared count of -1 is accepted alongside 0..2^20, the same upper bound QProg() applies.
vx::Program program_from_state(nb::handle state) {
    nb::tuple t = vxb::state_items(state, 2, "QProg");
    const long long declared = vxb::exact_int_value(t[0], "declared qubit count");
    if (declared < -1 || declared > (1LL << 20)) throw nb::value_error("state of a QProg: qubit count out of range");
    // Filled as an append fills it: no operation outside a declared register.
    vx::Program prog{static_cast<int>(declared), vxb::circuit_from_state(t[1])};
    // keep_bound from index 0 checks every restored operation, as program_append checks only the
    // ones past its before index.
    prog.keep_bound(0);
    return prog;
}

void run_on(Machine& m, nb::handle prog, nb::handle shots_obj) {
    // Both a QProg and a bare QCircuit run. A bare circuit has no declared register, so its width
    // comes from its highest qubit.
    const vx::Program* program = vxb::value_if<vx::Program>(prog);
    const vx::Circuit* body = program ? &program->body : vxb::value_if<vx::Circuit>(prog);
    if (!body) {
        throw nb::type_error(("run() expects a QProg, got " + vxb::py_type_name(prog)).c_str());
    }
    if (!vxb::is_index_like(shots_obj))
        throw nb::type_error(("shots must be an integer, got " + vxb::py_type_name(shots_obj)).c_str());
    int overflow = 0;
    const long long shots = vxb::index_value(shots_obj, overflow);
    // Overflow first: PyLong_AsLongLongAndOverflow gives -1 for 2**63 and beyond.
    if (overflow > 0) throw nb::value_error("shots must be at most 2**40");
    if (overflow < 0 || shots < 0) throw nb::value_error("shots must be non-negative");
    const bool measured = body->has_measure();
    // A seed is drawn only when sampling will happen. Exact runs, and measured runs with zero
    // shots, pass 0.
    const std::uint64_t seed = measured && shots > 0 ? vxb::draw_seed() : 0;
    // The register as the program is now: the conversions above may have run Python code.
    const int n = program ? program->nqubits() : body->max_qubit() + 1;
    // r is assigned in one branch or the other; m.last changes only after run_program returns, so
    // a run that throws leaves the previous result in place.
    vx::RunResult r;
    // A small run (bounded as if every shot were simulated on its own) keeps the GIL and
    // runs the program in place: copying it would cost more than the run. Python code run
    // by its polls for signals (a handler) cannot change it meanwhile. A larger one releases
    // the GIL; another thread may then append to this program, so it simulates a copy.
    const double work = std::ldexp(static_cast<double>(body->ops.size() + 1), std::min(n, 60)) *
                        (measured ? static_cast<double>(std::max(shots, 1LL)) : 1.0);
    // For example, 100 operations on 5 qubits with 1000 shots gives 101 x 32 x 1000, about 3.2
    // million, so the run happens in place. The same program on 10 qubits gives about 103 million,
    // so it releases the GIL. Above 12 qubits, the GIL is always released.
    if (n <= 12 && work <= 4194304.0) {
        const vxb::InUse reading(body->readers.n);
        r = vx::run_program(*body, n, static_cast<std::uint64_t>(shots), seed);
    } else {
        // The copy is taken while the GIL is still held, so no other thread's append can
        // interleave with reading the body.
        vx::Circuit ops = vxb::read_copy(*body);
        nb::gil_scoped_release release;
        r = vx::run_program(ops, n, static_cast<std::uint64_t>(shots), seed);
        // The copy is cleared while the GIL is still released, so freeing a large body does not
        // block other Python threads.
        vx::clear_in_pieces(ops.ops);  // millions of operations take a while to go
    }
    // A new RunResult is allocated rather than overwriting the shared one, so Results already
    // handed out are left unchanged.
    m.last.r = std::make_shared<vx::RunResult>(std::move(r));
}

// ---------------------------------------------------------------- measurement

vx::Measurement make_measurement(nb::handle qubits, nb::handle cbits) {
    // qubits[j] is paired with cbits[j] in order. For example, measure([0, 2], [1, 0]) measures q0
    // into c1 and q2 into c0.
    std::vector<int> qs = vxb::to_qubits(qubits), cs = vxb::to_qubits(cbits);
    if (qs.size() != cs.size())
        throw nb::value_error(("measure() needs as many classical bits as qubits, got " + std::to_string(qs.size()) +
                               " qubit(s) and " + std::to_string(cs.size()) + " bit(s)")
                                  .c_str());
    vx::Measurement m;
    m.ops.ops.reserve(qs.size());
    // Appends go through the circuit's own append, one measurement per pair, into space reserved
    // just above.
    for (size_t j = 0; j < qs.size(); ++j) m.ops.append(vx::make_measure(qs[j], cs[j]));
    return m;
}

// ---------------------------------------------------------------- encode

struct Encoder {
    // circuit holds the preparation built by the latest amplitude_encode; it starts empty.
    Circuit circuit;
};

// An encoder's circuit prepares a state: it measures nothing.
Encoder encoder_from_state(nb::handle state) {
    // Restoring refuses a circuit with measurements, so a pickled Encode always holds a pure
    // preparation.
    vx::Circuit c = vxb::circuit_from_state(state);
    if (c.has_measure()) throw nb::value_error("state of an Encode: its circuit holds no measurement");
    return Encoder{std::move(c)};
}

void encode_into(Encoder& e, nb::handle qubits, nb::handle data) {
    std::vector<int> qs = vxb::to_qubits(qubits);
    // The values are read into C++ before any check, so a non-finite entry is found before
    // amplitude_encode runs.
    const std::vector<vx::cplx> v = vxb::numpy_values<vx::cplx>(data);
    for (const auto& x : v)
        if (!std::isfinite(x.real()) || !std::isfinite(x.imag()))
            throw nb::value_error("amplitude data must be finite");
    // The new circuit is built before e.circuit is touched, so a failing encode leaves the
    // previous circuit intact.
    vx::Circuit c = vx::amplitude_encode(qs, v);
    // The encoder's circuit is replaced only when it is not marked as being read.
    vxb::check_unread(e.circuit, "circuit of an Encode");
    // The old circuit is moved out first, so e.circuit already holds the new one while the old one
    // is freed in pieces.
    vx::Circuit old = std::move(e.circuit);
    e.circuit = std::move(c);
    vx::clear_in_pieces(old.ops);  // an encoding's millions of operations take a while to go
}

// A drawing polls for signals: a handler it runs may not change what is drawn.
std::string drawn(const Circuit& c, int nqubits = -1) {
    // The read guard stays up for the whole drawing. With the default of -1, the width is left to
    // vx::draw.
    const vxb::InUse reading(c.readers.n);
    return vx::draw(c, nqubits);
}

std::string draw_any(nb::handle x) {
    // A program is drawn at its nqubits() width, so declared but unused qubits still get wires.
    if (vx::Program* p = vxb::value_if<vx::Program>(x)) return drawn(p->body, p->nqubits());
    if (vx::Circuit* c = vxb::value_if<vx::Circuit>(x)) return drawn(*c);
    // A single gate is drawn through a temporary one-gate circuit. Nothing else can reach that
    // circuit, so no read guard is taken.
    if (Op* op = vxb::value_if<Op>(x)) {
        Circuit one;
        one.append(*op);
        return vx::draw(one);
    }
    throw nb::type_error(("draw_qprog() expects a QProg or a QCircuit, got " + vxb::py_type_name(x)).c_str());
}

// ---------------------------------------------------------------- <<

// Appends to a program, keeping a declared register's bound.
void program_append(vx::Program& p, nb::handle x) {
    // Operations already in the body were checked when they were added, so keep_bound checks only
    // the ones from index before onward.
    const size_t before = p.body.ops.size();
    vxb::append_object(p.body, x);
    p.keep_bound(before);
}

void append_to(Circuit& c, nb::handle x) {
    // Appending is refused while a drawing, listing or run is reading this circuit through an
    // InUse guard.
    vxb::check_unread(c, "QCircuit");
    vxb::append_object(c, x);
}
void append_to(vx::Program& p, nb::handle x) {
    // The program's body gets the same in-use check as a circuit, followed by the register-bound
    // check in program_append.
    vxb::check_unread(p.body, "QProg");
    program_append(p, x);
}

// `a << b` as the type's own number slot: circuits are built by long chains of `<<`, and a
// slot skips the method lookup and argument dispatch of a bound method.
template <class T>
PyObject* lshift_slot(PyObject* a, PyObject* b) noexcept {
    // The slot is noexcept, so every C++ exception is caught here and turned into a Python error
    // instead of escaping into CPython.
    try {
        T* self = vxb::value_if<T>(nb::handle(a));
        // Returning NotImplemented when the left operand is not a T lets Python try the other
        // operand's reflected operator.
        if (!self) Py_RETURN_NOTIMPLEMENTED;
        append_to(*self, nb::handle(b));
    } catch (...) {
        // The pending C++ exception becomes the Python error, and nullptr tells CPython the call
        // failed.
        vxb::restore_error();
        return nullptr;
    }
    // The slot returns the left operand itself with a new reference, so `c << H(0) << X(1)`
    // appends both gates to the same c.
    Py_INCREF(a);
    return a;
}

// Each slot array ends with the {0, nullptr} sentinel that PyType_Slot lists require.
PyType_Slot circuit_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(lshift_slot<Circuit>)}, {0, nullptr}};
PyType_Slot program_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(lshift_slot<vx::Program>)}, {0, nullptr}};

}  // namespace

NB_MODULE(core, m) {
    m.doc() = "Gates, circuits, programs and the CPU state-vector simulator.";
    // Module helpers and the seed source are set up before any class is bound; run_on draws seeds
    // from that source.
    vxb::init_module();
    vxb::init_seed_source();
    // Objects still referenced from module globals when the interpreter shuts down (a test
    // framework's caches, say) are reported by nanobind as leaks although nothing is lost;
    // resident memory over long loops is what the tests check instead.
    nb::set_leak_warnings(false);

    // QGate exposes read-only views; control and dagger return new gates and leave the original
    // unchanged.
    nb::class_<Op>(m, "QGate", "A quantum gate on given qubits; built by H, CNOT, RX, ...")
        .def_prop_ro("name", [](const Op& o) { return std::string(vx::kind_name(o.kind)); }, "Gate name.")
        .def_prop_ro("qubits", [](const Op& o) { return o.qubits.to_vector(); }, "The constructor's qubits in call order.")
        .def_prop_ro("controls", [](const Op& o) { return o.controls.to_vector(); }, "Qubits added by control().")
        .def_prop_ro(
            "params",
            [](const Op& o) {
                // Only the kind's own number of angles is listed, as in op_tuple.
                nb::list l = vxb::new_list();
                for (int j = 0; j < vx::kind_nparams(o.kind); ++j) l.append(o.params[j]);
                return nb::tuple(l);
            },
            "The gate's angles.")
        .def(
            "control", [](const Op& o, nb::handle q) { return vx::op_control(o, vxb::to_qubits(q)); }, "qubits"_a,
            "A new gate acting only when every listed qubit is 1.")
        .def("dagger", &vx::op_dagger, "The inverse gate (a new object).")
        .def("__repr__", &op_repr);
    vxb::publish_metaclass(m, nb::type<Op>());

    nb::class_<Circuit>(m, "QCircuit",
                        "A quantum circuit: an ordered list of gates.\n\n"
                        "``c << x`` appends a gate, circuit or measurement in place and returns c.",
                        nb::type_slots(circuit_slots))
        .def(nb::init<>(), "A new empty circuit.")
        .def(
            "control",
            [](const Circuit& c, nb::handle q) {
                // The qubit list is converted before the guard is taken, so the guard covers only
                // the C++ work of building the controlled copy.
                const std::vector<int> ctrls = vxb::to_qubits(q);
                const vxb::InUse reading(c.readers.n);
                return c.control(ctrls);
            },
            "qubits"_a, "A new circuit acting only when every listed qubit is 1.")
        .def(
            "dagger",
            [](const Circuit& c) {
                const vxb::InUse reading(c.readers.n);
                return c.dagger();
            },
            "The inverse circuit (a new object).")
        .def("ops", &ops_list, "The operations as (name, qubits, controls, params) tuples.")
        .def("__len__", [](const Circuit& c) { return c.ops.size(); })
        .def("unitary", &unitary_array, "n"_a = nb::none(),
             "Dense unitary over qubits 0..n-1 (n defaults to the highest qubit + 1).")
        .def("copy", &vxb::read_copy, "A copy of this circuit.")
        .def("__str__", [](const Circuit& c) { return drawn(c); })
        .def("__repr__", [](const Circuit& c) { return "<QCircuit of " + std::to_string(c.ops.size()) + " ops>"; });

    nb::class_<vx::Measurement>(m, "QMeasure", "Measurements of qubits into classical bits; built by measure().")
        .def("ops", [](const vx::Measurement& x) { return ops_list(x.ops); })
        .def("__repr__", [](const vx::Measurement& x) {
            std::string s = "<QMeasure";
            for (const Op& op : x.ops.ops)
                s += " q" + std::to_string(op.qubits[0]) + "->c" + std::to_string(op.cbit);
            return s + ">";
        });

    nb::class_<vx::Program>(m, "QProg",
                            "A program: gates and measurements that a simulator runs.\n\n"
                            "``p << x`` appends a gate, circuit, measurement or program in place and "
                            "returns p.",
                            nb::type_slots(program_slots))
        .def(
            "__init__",
            [](nb::pointer_and_handle<vx::Program> self, nb::handle n) {
                // A default Program is placed when n is None; it has no declared register, and
                // qubits() then lists nothing.
                vx::Program prog;
                if (!n.is_none()) {
                    if (!vxb::is_index_like(n))
                        throw nb::type_error(("QProg() takes a qubit count, got " + vxb::py_type_name(n)).c_str());
                    int overflow = 0;
                    const long long v = vxb::index_value(n, overflow);
                    // overflow < 0 means the value is below the range of long long, so it is
                    // reported as negative alongside v < 0.
                    if (overflow < 0 || v < 0) throw nb::value_error("QProg() qubit count must be non-negative");
                    if (overflow > 0 || v > (1LL << 20)) throw nb::value_error("QProg() qubit count is unreasonably large");
                    prog.declared = static_cast<int>(v);
                }
                vxb::place(self, std::move(prog));
            },
            "n"_a = nb::none(), "A new program; with n, its register has n qubits.")
        .def(
            "qubits",
            [](const vx::Program& p) {
                nb::list l = vxb::new_list();
                // Clamping at 0 makes an undeclared register (a negative declared count) give an
                // empty list.
                for (int q = 0; q < std::max(p.declared, 0); ++q) l.append(q);
                return l;
            },
            "The program's qubit handles [0, 1, ..., n-1] (a new list).")
        .def("ops", [](const vx::Program& p) { return ops_list(p.body); })
        .def("__len__", [](const vx::Program& p) { return p.body.ops.size(); })
        .def("__str__", [](const vx::Program& p) { return drawn(p.body, p.nqubits()); })
        .def("__repr__", [](const vx::Program& p) {
            return "<QProg of " + std::to_string(p.nqubits()) + " qubits, " + std::to_string(p.body.ops.size()) +
                   " ops>";
        });

    nb::class_<Result>(m, "QResult", "The outcome of the last run of a CPUQVM.")
        .def("get_prob_dict", &prob_dict, "qubits"_a = nb::none(),
             "Probabilities keyed by bit strings (first listed qubit = last character), ascending. "
             "Exact marginals for a program without measurement (every key present); observed "
             "frequencies over the listed classical bits for a measured program (unseen keys absent).")
        .def("get_prob_list", &prob_list, "qubits"_a = nb::none(),
             "Probabilities in basis-index order over the listed qubits (first = least significant).")
        .def("get_counts", &counts_dict, "Shot counts keyed by outcome over all measured bits.");

    // run replaces last, and result() returns a copy of it, so a QResult taken earlier keeps its
    // own outcome.
    nb::class_<Machine>(m, "CPUQVM", "CPU state-vector simulator.")
        .def(nb::init<>())
        .def("run", &run_on, "prog"_a, "shots"_a = 1000,
             "Run a program from the all-zero state; measured programs are sampled `shots` times.")
        .def("result", [](const Machine& mc) { return mc.last; }, "The outcome of the last run.");

    // get_circuit returns a copy, so later changes to the returned circuit do not reach the
    // encoder.
    nb::class_<Encoder>(m, "Encode", "Amplitude encoding of a normalised vector into a circuit.")
        .def(nb::init<>())
        .def("amplitude_encode", &encode_into, "qubits"_a, "data"_a,
             "Build the circuit preparing sum_i data[i]|i> (bit j of i on qubits[j]) from all-zero.")
        .def("get_circuit", [](const Encoder& e) { return vxb::read_copy(e.circuit); }, "The state-preparation circuit.");

    // Both lists go through to_qubits, and the pair counts are compared before any measurement is
    // built.
    m.def("measure", &make_measurement, "qubits"_a, "cbits"_a,
          "Measure qubits[i] into classical bit cbits[i] (a single qubit and bit also work).");
    m.def("draw_qprog", &draw_any, "prog"_a, "A text drawing of a program or circuit (nothing is printed).");

    // Gate constructors.
    m.def("H", [](nb::handle q) { return gate1(Kind::H, q); }, "qubit"_a, "Hadamard gate.");
    m.def("X", [](nb::handle q) { return gate1(Kind::X, q); }, "qubit"_a, "Pauli X gate.");
    m.def("Y", [](nb::handle q) { return gate1(Kind::Y, q); }, "qubit"_a, "Pauli Y gate.");
    m.def("Z", [](nb::handle q) { return gate1(Kind::Z, q); }, "qubit"_a, "Pauli Z gate.");
    m.def("I", [](nb::handle q) { return gate1(Kind::I, q); }, "qubit"_a, "Identity gate.");
    // The two handles are converted in argument order, then compared in fast_gate. For example,
    // CNOT(1, 1) falls back to make_gate.
    m.def(
        "CNOT", [](nb::handle c, nb::handle t) { return fast_gate(Kind::CNOT, {vxb::to_qubit(c), vxb::to_qubit(t)}); },
        "control"_a, "target"_a, "Controlled NOT.");
    m.def(
        "CZ", [](nb::handle a, nb::handle b) { return fast_gate(Kind::CZ, {vxb::to_qubit(a), vxb::to_qubit(b)}); },
        "a"_a, "b"_a, "Controlled Z.");
    m.def(
        "SWAP", [](nb::handle a, nb::handle b) { return fast_gate(Kind::SWAP, {vxb::to_qubit(a), vxb::to_qubit(b)}); },
        "a"_a, "b"_a, "Swap of two qubits.");
    // All three handles are converted and then checked pairwise in fast_gate's three-handle test.
    m.def(
        "TOFFOLI",
        [](nb::handle c1, nb::handle c2, nb::handle t) {
            return fast_gate(Kind::TOFFOLI, {vxb::to_qubit(c1), vxb::to_qubit(c2), vxb::to_qubit(t)});
        },
        "control1"_a, "control2"_a, "target"_a, "Doubly controlled NOT.");
    m.def(
        "CR",
        [](nb::handle c, nb::handle t, nb::handle a) {
            return fast_gate(Kind::CR, {vxb::to_qubit(c), vxb::to_qubit(t)}, {vxb::to_angle(a)});
        },
        "control"_a, "target"_a, "theta"_a, "Controlled phase diag(1, 1, 1, e^{i theta}).");
    // rot captures m by reference and is used only while the module is being built. Each
    // registered lambda captures its own copy of k, because it outlives this call.
    auto rot = [&m](const char* name, Kind k, const char* doc) {
        m.def(name, [k](nb::handle q, nb::handle a) { return fast_gate(k, {vxb::to_qubit(q)}, {vxb::to_angle(a)}); },
              "qubit"_a, "theta"_a, doc);
    };
    rot("RX", Kind::RX, "Rotation exp(-i theta X / 2).");
    rot("RY", Kind::RY, "Rotation exp(-i theta Y / 2).");
    rot("RZ", Kind::RZ, "Rotation exp(-i theta Z / 2) = diag(e^{-i theta/2}, e^{i theta/2}).");
    rot("U1", Kind::U1, "Phase gate diag(1, e^{i theta}).");
    m.def(
        "U2",
        [](nb::handle q, nb::handle phi, nb::handle lam) {
            return fast_gate(Kind::U2, {vxb::to_qubit(q)}, {vxb::to_angle(phi), vxb::to_angle(lam)});
        },
        "qubit"_a, "phi"_a, "lam"_a, "U2(phi, lambda) = U3(pi/2, phi, lambda); U2(q, 0, pi) is H.");
    m.def(
        "U3",
        [](nb::handle q, nb::handle th, nb::handle phi, nb::handle lam) {
            return fast_gate(Kind::U3, {vxb::to_qubit(q)},
                             {vxb::to_angle(th), vxb::to_angle(phi), vxb::to_angle(lam)});
        },
        "qubit"_a, "theta"_a, "phi"_a, "lam"_a,
        "[[cos(t/2), -e^{i lam} sin(t/2)], [e^{i phi} sin(t/2), e^{i(phi+lam)} cos(t/2)]].");
    // A barrier takes any number of qubits, so it goes through make_gate rather than fast_gate's
    // fixed-size lists.
    m.def(
        "BARRIER", [](nb::handle qs) { return vx::make_gate(Kind::BARRIER, vxb::to_qubits(qs)); }, "qubits"_a,
        "A barrier: no effect on the state.");

    // Instances pickle and copy with their state.
    vxb::def_pickle<Op>(m.attr("QGate"), &vxb::op_state,
                        &vxb::op_from_state);
    // A circuit pickles through the shared circuit_state and circuit_from_state pair; a
    // measurement reuses the same format for its ops.
    vxb::def_pickle<Circuit>(m.attr("QCircuit"), &vxb::circuit_state,
                             &vxb::circuit_from_state);
    vxb::def_pickle<vx::Measurement>(
        m.attr("QMeasure"), [](const vx::Measurement& x) { return vxb::circuit_state(x.ops); },
        &measurement_from_state);
    // A program's state is (declared, circuit state); program_from_state checks the declared count
    // and the register bound when it is restored.
    vxb::def_pickle<vx::Program>(
        m.attr("QProg"),
        [](const vx::Program& p) { return nb::make_tuple(p.declared, vxb::circuit_state(p.body)); },
        &program_from_state);
    // A QResult that never ran pickles as None and restores with a null pointer.
    vxb::def_pickle<Result>(m.attr("QResult"), &result_state,
                            [](nb::handle s) { return Result{result_from_state(s)}; });
    // A simulator pickles only its last result, using the same tuple a QResult uses.
    vxb::def_pickle<Machine>(
        m.attr("CPUQVM"), [](const Machine& mc) { return result_state(mc.last); },
        [](nb::handle s) { return Machine{Result{result_from_state(s)}}; });
    // An encoder pickles as its circuit's state; encoder_from_state refuses any measurement when
    // it is restored.
    vxb::def_pickle<Encoder>(
        m.attr("Encode"), [](const Encoder& e) { return vxb::circuit_state(e.circuit); }, &encoder_from_state);
}

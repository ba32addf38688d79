// Module veltrix_alg.Grover.ampsearch: Grover circuits built from caller-supplied operators,
// phase-flip marking of bit strings, iteration analysis, and Grover adaptive search.
//
// Registers are whatever the caller passes (lists of handles, single handles, tuples); they
// are joined, sliced and deduplicated through the Python API so that orders and errors are
// those a Python caller expects. Circuits are assembled in C++ and cross into Python once.
#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "alg/ampsearch.hpp"
#include "alg/qft.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The module object: its attributes play the part of module globals (SDK and plugin
// names), so a caller that rebinds one of them sees the change, as with a Python module.
nb::handle g_module;
// The module's own mark_data_reflection, the oracle of Grover(mark_data=...).
nb::handle g_mark_data_reflection;

// ---------------------------------------------------------------- small Python helpers

using vxb::add;
using vxb::checked;
using vxb::clamp_to_ll;
using vxb::compare;
using vxb::contains;
using vxb::getitem;
using vxb::head;
using vxb::length;
using vxb::mul;
using vxb::power;
using vxb::print_line;
using vxb::qubits_of;
using vxb::sub;
using vxb::truediv;
using vxb::truthy;
using vxb::wrap_register;

// Appends the inverse of a gate or circuit that a caller's operator returned; anything else
// is asked for its own dagger().
void append_inverse(vx::Circuit& dst, nb::handle obj) {
    // Native circuits and single ops are inverted in C++ without a call into Python; the InUse
    // guard holds the circuit's reader count while dagger() runs.
    if (const vx::Circuit* c = vxb::value_if<vx::Circuit>(obj)) {
        const vxb::InUse reading(c->readers.n);  // a long inverse polls for signals
        dst.append(c->dagger());
        return;
    }
    if (const vx::Op* op = vxb::value_if<vx::Op>(obj)) {
        dst.append(vx::op_dagger(*op));
        return;
    }
    // Any other object is asked for its own Python dagger() and the result is appended. An object
    // without that method raises from the attribute lookup.
    vxb::append_object(dst, obj.attr("dagger")());
}

// ---------------------------------------------------------------- circuits

vx::Circuit mark_data_reflection_impl(nb::handle qubits_arg, nb::handle mark_data_arg) {
    // qubits must be an exact list or None; other types are refused before any work.
    vxb::check_exact_list(qubits_arg, "qubits", /*none_ok=*/true);
    nb::object qubits = wrap_register(qubits_arg);
    vx::Circuit circuit;
    nb::object mark_data = nb::borrow(mark_data_arg);
    // A lone string is wrapped in a list, so it marks one state instead of being iterated
    // character by character.
    if (PyUnicode_Check(mark_data.ptr())) {
        nb::list one = vxb::new_list();
        one.append(mark_data);
        mark_data = one;
    }
    // Every marked item must supply at least n characters, one per register qubit.
    const Py_ssize_t n = length(qubits);
    nb::object zero_char = nb::str("0");
    nb::object it = checked(PyObject_GetIter(mark_data.ptr()));
    // PyIter_Next returns null both at the end and on an error; the loop stops either way, and the
    // PyErr_Occurred check below tells the two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object s = nb::steal(item);
        std::vector<int> qs;
        std::vector<bool> zero;
        qs.reserve(static_cast<std::size_t>(n));
        zero.reserve(static_cast<std::size_t>(n));
        const bool plain_str = PyUnicode_CheckExact(s.ptr());
        // Only an exact str reads its characters directly; subclasses and other sequences go
        // through Python indexing.
        const Py_ssize_t slen = plain_str ? PyUnicode_GET_LENGTH(s.ptr()) : 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Strings are read from their end: the last character belongs to qubits[0].
            bool z;
            if (plain_str) {
                if (i >= slen) throw nb::index_error("string index out of range");
                // With qubits [a, b, c] and "110", i=0 reads the last '0', so a must be 0 while b
                // and c must be 1; any character other than '0' demands 1.
                z = PyUnicode_READ_CHAR(s.ptr(), slen - 1 - i) == '0';
            } else {
                // Other items are indexed from the end with -1-i and compared to "0" by Python
                // equality, so ['1', '0'] marks like the string "10".
                z = compare(getitem(s, -1 - i), zero_char, Py_EQ);
            }
            zero.push_back(z);
            qs.push_back(vxb::to_qubit(getitem(qubits, i)));
        }
        // An empty register reads nothing in the loop; indexing [-1] makes it fail with the
        // IndexError a Python caller would see.
        if (n == 0) getitem(qubits, -1);  // raises the host's IndexError
        circuit.append(vx::alg::ampsearch::mark_state(qs, zero));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return circuit;
}

vx::Circuit amp_operator_impl(nb::handle q_input_arg, nb::handle q_flip_arg,
                              nb::handle q_zero_arg, nb::handle in_operator,
                              nb::handle flip_operator, nb::handle zero_flip) {
    nb::object q_input = wrap_register(q_input_arg);
    nb::object q_flip;
    // The default oracle register is the last input qubit alone.
    if (q_flip_arg.is_none()) {
        nb::list last = vxb::new_list();
        last.append(getitem(q_input, -1));
        q_flip = last;
    } else {
        q_flip = wrap_register(q_flip_arg);
    }
    nb::object q_zero = wrap_register(q_zero_arg.is_none() ? nb::handle(q_input) : q_zero_arg);

    // Two separate preparations: the first is kept, the second inverted.
    nb::object prep_keep, prep_inv;
    vx::Circuit h_keep, h_inv;
    const bool default_prep = in_operator.is_none();
    // Without a caller's preparation, H on every input qubit is built twice: one copy is kept and
    // one is inverted.
    if (default_prep) {
        h_keep = vx::alg::apply_each(vx::Kind::H, qubits_of(q_input));
        h_inv = vx::alg::apply_each(vx::Kind::H, qubits_of(q_input));
    } else {
        // in_operator is called twice, so the kept and the inverted preparations are separate
        // objects and inverting one cannot change the other.
        prep_keep = in_operator(q_input);
        prep_inv = in_operator(q_input);
    }

    nb::object oracle_obj;
    vx::Op oracle_op;
    // The default oracle is Z on the last qubit of q_flip.
    if (flip_operator.is_none())
        oracle_op = vx::make_gate(vx::Kind::Z, {vxb::to_qubit(getitem(q_flip, -1))});
    else
        oracle_obj = flip_operator(q_flip);

    nb::object zero_obj;
    vx::Circuit zero_cir;
    if (!zero_flip.is_none()) {
        zero_obj = zero_flip(q_zero);
    } else if (length(q_zero) == 1) {
        zero_cir = vx::alg::ampsearch::zero_reflection({vxb::to_qubit(getitem(q_zero, 0))});
    } else {
        std::vector<int> qs = qubits_of(q_zero);
        // For an empty list, getitem(-1) raises IndexError first; the throw after it covers a
        // register whose [-1] succeeds yet yields no qubits.
        if (qs.empty()) {
            getitem(q_zero, -1);  // raises the host's IndexError
            throw nb::index_error("the zero reflection needs at least one qubit");
        }
        zero_cir = vx::alg::ampsearch::zero_reflection(qs);
    }

    // Circuit order: oracle, inverse preparation, reflection about zero, then preparation.
    vx::Circuit circuit;
    if (oracle_obj.is_valid())
        vxb::append_object(circuit, oracle_obj);
    else
        circuit.append(oracle_op);
    if (default_prep)
        circuit.append(h_inv.dagger());
    else
        append_inverse(circuit, prep_inv);
    if (zero_obj.is_valid())
        vxb::append_object(circuit, zero_obj);
    else
        circuit.append(zero_cir);
    if (default_prep)
        circuit.append(h_keep);
    else
        vxb::append_object(circuit, prep_keep);
    return circuit;
}

vx::Circuit grover_cir_impl(nb::handle in_operator, nb::handle flip_operator, nb::handle u_s,
                            nb::handle amplify, nb::handle q_input_arg, nb::handle q_flip_arg,
                            nb::handle q_zero_arg, nb::handle iternum) {
    // iternum is checked before any operator is called, so a wrong type fails before a caller's
    // callables run.
    vxb::check_exact_int(iternum, "iternum");
    nb::object q_input = wrap_register(q_input_arg);
    nb::object q_flip = wrap_register(q_flip_arg.is_none() ? nb::handle(q_input) : q_flip_arg);
    nb::object q_zero = wrap_register(q_zero_arg.is_none() ? nb::handle(q_input) : q_zero_arg);
    // Joined and deduplicated through a set, in the set's order: this is the register an
    // amplification operator receives, and the join fails for registers that `+` refuses.
    nb::object joined = add(add(q_input, q_zero), q_flip);
    // The set drops qubits shared between registers; the resulting order is the set's iteration
    // order, not the input order.
    nb::object q_all = checked(PySequence_List(checked(PySet_New(joined.ptr())).ptr()));

    nb::object amp_obj;
    vx::Circuit amp;
    // A caller's amplify replaces the whole operator, so in this case the oracle, zero flip and
    // preparation are never used to build it.
    if (!amplify.is_none())
        amp_obj = amplify(q_all);
    else
        amp = amp_operator_impl(q_input, q_flip, q_zero, in_operator, flip_operator, u_s);

    vx::Circuit circuit;
    // The preparation is appended once, before every iteration, even when count is 0 or less.
    vxb::append_object(circuit, in_operator(q_input));
    const long long count = clamp_to_ll(iternum);
    if (count > 0) {
        // The caller's amplification object is converted only when at least one iteration runs.
        if (amp_obj.is_valid()) vxb::append_object(amp, amp_obj);
        vx::alg::ampsearch::append_repeated(circuit, amp, count);
    }
    return circuit;
}

// ---------------------------------------------------------------- classes

struct Grover {
    // The four operator slots; cir reads them at call time, so reassigning an attribute changes
    // later circuits.
    nb::object in_operator, flip_operator, u_s, amplify;
};

struct AdaptiveSearch {
    // current_min is the search threshold, n_index the key size, and n_value the result-register
    // size written by each search.
    nb::object current_min, n_index, n_value, init_circuit, oracle_circuit;
};

// The caller's callbacks are held while they run: one may replace itself on the instance.
nb::object gas_init_circuit(AdaptiveSearch& self, nb::handle qlist) {
    // The local reference keeps the callback alive even if it rebinds self.init_circuit while it
    // runs.
    nb::object callback = self.init_circuit;
    if (callback.is_none())
        return nb::cast(vx::alg::apply_each(vx::Kind::H, qubits_of(head(qlist, self.n_index))));
    return callback(qlist, self.current_min);
}

nb::object gas_oracle_circuit(AdaptiveSearch& self, nb::handle qlist) {
    nb::object callback = self.oracle_circuit;
    if (callback.is_none())
        return nb::cast(vx::make_gate(vx::Kind::Z, {vxb::to_qubit(getitem(qlist, -1))}));
    return callback(qlist, self.current_min);
}

nb::object first_key(nb::handle mapping) {
    nb::object it = checked(PyObject_GetIter(mapping.ptr()));
    PyObject* k = PyIter_Next(it.ptr());
    // An empty mapping raises IndexError; an error raised by the iteration itself is passed on
    // instead.
    if (!k) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw nb::index_error("the simulator returned no measured outcome");
    }
    return nb::steal(k);
}

// The caller's Python callbacks as the C++ search loop sees them. Keys and values stay the
// Python objects the simulator and value_function return; the threshold lives in the
// object's `_current_min`, so callbacks and a failed run see it as the search leaves it.
// Every object used after a call into Python is held here or in the loop (strong
// references): a callback may rebind the attributes that held them.
class PySearch final : public vx::alg::ampsearch::SearchCallbacks<nb::object, nb::object> {
public:
    // py_self_ holds the Python instance, so self_ stays valid during the run; machine_ creates
    // one simulator that every search of the run shares.
    PySearch(AdaptiveSearch& self, nb::handle n_value_function, nb::handle value_function,
             nb::handle rotation_change, long long n_index)
        : self_(self), py_self_(nb::find(&self)), n_value_function_(nb::borrow(n_value_function)),
          value_function_(nb::borrow(value_function)), rotation_change_(nb::borrow(rotation_change)),
          n_index_(n_index), machine_(g_module.attr("CPUQVM")()) {}

    // The threshold is read from the instance each time, so a callback that rewrites _current_min
    // is obeyed.
    nb::object threshold() override { return self_.current_min; }

    std::vector<int> registers() override {
        nb::object current = self_.current_min;
        // n_value is stored on the instance before the register is built, so callbacks can read
        // it.
        self_.n_value = n_value_function_(current);
        // Both held: n_index's own __add__ may reassign it before Python tries n_value's __radd__.
        nb::object n_value = self_.n_value, n_index = self_.n_index;
        nb::object size = add(n_index, n_value);
        qubits_ = g_module.attr("QProg")(size).attr("qubits")();
        std::vector<int> qubits = qubits_of(qubits_);
        // The module's QProg may be rebound: a register of another size would be searched
        // without a word, its keys or its result cut short.
        const long long asked = vxb::index_clamped(size);
        // n_index 3 with n_value 2 asks for 5 qubits; a QProg that yields 4 raises TypeError.
        if (static_cast<long long>(qubits.size()) != asked)
            vxb::raise(PyExc_TypeError, "QProg(" + std::to_string(asked) + ").qubits() must give " +
                                            std::to_string(asked) + " qubits, got " + std::to_string(qubits.size()));
        // Kept for sample, which declares the program over at least this many qubits.
        register_size_ = static_cast<int>(qubits.size());
        return qubits;
    }

    vx::alg::ampsearch::Rotation rotation_mode() override {
        if (compare(rotation_change_, random_, Py_EQ)) return vx::alg::ampsearch::Rotation::Random;
        if (compare(rotation_change_, increase_, Py_EQ)) return vx::alg::ampsearch::Rotation::Increase;
        // Python equality decides the mode, so any value equal to "random" or "increase" is
        // accepted; everything else raises NameError.
        vxb::raise(PyExc_NameError, "Method not recognized");
    }

    long long draw_rotations(double bound) override {
        // The count comes from the module's np attribute, so rebinding np on the module or seeding
        // its global generator decides the draws; low is 1.
        nb::object count = g_module.attr("np").attr("random").attr("randint")("low"_a = 1, "high"_a = nb::float_(bound));
        vxb::check_exact_int(count, "iternum");
        return clamp_to_ll(count);
    }

    vx::Circuit preparation(const std::vector<int>&) override {
        vx::Circuit c;
        // The preparation is requested anew with qubits_ on every call, so preparation and
        // inverse_preparation each get their own object.
        vxb::append_object(c, py_self_.attr("_init_circuit")(qubits_));
        return c;
    }
    vx::Circuit inverse_preparation(const std::vector<int>&) override {
        vx::Circuit c;
        append_inverse(c, py_self_.attr("_init_circuit")(qubits_));
        return c;
    }
    vx::Circuit oracle(const std::vector<int>&) override {
        vx::Circuit c;
        vxb::append_object(c, py_self_.attr("_oracle_circuit")(qubits_));
        return c;
    }

    nb::object sample(vx::Circuit program) override {
        // One fresh program per search on the run's one simulator, made here: the module's
        // QProg name may be rebound to hand out a caller's program, which a search must
        // never rewrite.
        // Declared over the whole register, as QProg(n) declares it.
        const int declared = std::max(register_size_, program.max_qubit() + 1);
        nb::object prog = nb::cast(vx::Program{declared, std::move(program)});
        machine_.attr("run")(prog, "shots"_a = 1);
        // With one shot, the first key of the probability dictionary is the single measured
        // outcome.
        return first_key(machine_.attr("result")().attr("get_prob_dict")());
    }

    nb::object value(const nb::object& key) override { return value_function_(key); }

    // v is value minus the threshold, compared with int 0: below is Better, equal is Equal, and
    // anything else, including incomparable values such as NaN, is Other.
    vx::alg::ampsearch::Verdict judge(const nb::object& value) override {
        nb::object current = self_.current_min;
        nb::object v = sub(value, current);
        if (compare(v, zero_, Py_LT)) return vx::alg::ampsearch::Verdict::Better;
        if (compare(v, zero_, Py_EQ)) return vx::alg::ampsearch::Verdict::Equal;
        return vx::alg::ampsearch::Verdict::Other;
    }

    // The new threshold is written to the instance, where callbacks and a run that later fails can
    // see it.
    void lower_threshold(const nb::object& value) override { self_.current_min = value; }

    bool same_key(const nb::object& a, const nb::object& b) override {
        // The identity test comes first, so the same object counts as equal even if its == says
        // otherwise.
        return a.is(b) || compare(a, b, Py_EQ);
    }

    std::vector<int> key_bits(const nb::object& key) override {
        // "{0:<n_index>}".format(key): a str is padded on the right to n_index characters.
        // Characters counted as Python counts them.
        if (PyUnicode_CheckExact(key.ptr()))
            return vx::alg::ampsearch::text_key_bits(vxb::ascii_chars(key, '?'), n_index_);
        // PyUnicode_Format is the % operator: "{0:%s}" % 4 gives "{0:4}", which str.format then
        // applies to the key; '?' stands for each non-ASCII character.
        nb::object fmt = checked(PyUnicode_Format(nb::str("{0:%s}").ptr(), nb::int_(n_index_).ptr()));
        return vx::alg::ampsearch::text_key_bits(vxb::ascii_chars(fmt.attr("format")(key), '?'), 0);
    }

    void show_search(long long search, long long rotation_count) override {
        print_line("======searching", search, ",rotation =", rotation_count, "======");
    }
    void show_improvement(const nb::object& key, const nb::object& value) override {
        print_line("Current minimum Key: ", key);
        print_line("Current minimum Value: ", value);
    }
    void show_again(const nb::object& key, const nb::object& minimum) override {
        print_line("minimum Key Again: ", key);
        print_line("minimum Value No Change: ", minimum);
    }
    void show_total(long long searches) override { print_line("rotations: ", searches); }

private:
    AdaptiveSearch& self_;
    nb::object py_self_;  // keeps self_ alive
    nb::object n_value_function_, value_function_, rotation_change_;
    long long n_index_;
    nb::object machine_;
    nb::object qubits_;  // the search's qubit list, as the callbacks receive it
    int register_size_ = 0;
    // Constants are built once per search and compared through Python equality.
    nb::str random_{"random"}, increase_{"increase"};
    nb::int_ zero_{0};
};

nb::tuple gas_run(AdaptiveSearch& self, nb::handle continue_times, nb::handle n_value_function,
                  nb::handle value_function, nb::handle rotation_change,
                  nb::handle process_show) {
    vxb::check_exact_int(continue_times, "continue_times");
    // The key register's size, as an index (an int, a bool, a numpy integer).
    nb::object n_index_obj = self.n_index;
    // PyNumber_Index accepts an int, a bool or a numpy integer and raises TypeError for a float or
    // a str.
    nb::object n_index = checked(PyNumber_Index(n_index_obj.ptr()));
    const long long n = clamp_to_ll(n_index);
    if (n < 0) vxb::raise(PyExc_ValueError, "n_index must be non-negative, got " + std::to_string(n));
    // The key size must fit in an int, because SearchSettings and the qubit lists hold int.
    if (n > INT_MAX) vxb::raise(PyExc_OverflowError, "n_index is too large: " + std::to_string(n));
    PySearch search(self, n_value_function, value_function, rotation_change, n);
    // Settings: the key bits, the number of searches without improvement allowed before stopping,
    // and whether to print progress.
    const vx::alg::ampsearch::SearchSettings settings{static_cast<int>(n), clamp_to_ll(continue_times),
                                                      truthy(process_show)};
    auto r = vx::alg::ampsearch::adaptive_search(search, settings);
    // Each minimiser becomes a Python list of ints; the minimum stays the Python object
    // value_function returned.
    return nb::make_tuple(vxb::int_lists(r.minimisers), r.minimum);
}

nb::object bin_to_int(nb::handle bin_value) {
    const Py_ssize_t n = length(bin_value);
    nb::object builtins = nb::module_::import_("builtins");
    // int(s, 2) reads the whole string as an unsigned number: "101" gives 5.
    nb::object value = builtins.attr("int")(bin_value, 2);
    // A leading '1' is the sign bit: "101" gives 5 - 2.0**3 = -3.0, and the float power makes the
    // result a float, while "011" gives 3.0.
    if (truthy(bin_value.attr("startswith")("1")))
        return sub(value, power(nb::float_(2.0), nb::int_(n)));
    return builtins.attr("float")(value);
}

// ---------------------------------------------------------------- iteration analysis

nb::object iter_num(nb::handle q_num, nb::handle sol_num) {
    nb::object np = g_module.attr("np");
    // q_num 4 and sol_num 1: 16/1, square root 4, times pi 12.566, over 4 is 3.14, floored to 3.
    nb::object x = truediv(power(nb::int_(2), q_num), sol_num);
    nb::object r = mul(np.attr("sqrt")(x), np.attr("pi"));
    r = np.attr("floor")(truediv(r, nb::int_(4)));
    // PyNumber_Long turns numpy's floored float into a Python int.
    return checked(PyNumber_Long(r.ptr()));
}

nb::tuple iter_analysis(nb::handle q_num, nb::handle sol_num, nb::handle iternum) {
    nb::object np = g_module.attr("np");
    nb::object two = nb::int_(2);
    // q_num 2, sol_num 1: p = 0.25 and theta = 2 arcsin(0.5) = pi/3; with iternum 1, turns = 1.5,
    // so prob = sin(pi/2)^2 = 1.
    nb::object sol_prob = truediv(sol_num, power(two, q_num));
    nb::object theta = mul(two, np.attr("arcsin")(np.attr("sqrt")(sol_prob)));
    nb::object turns = truediv(add(mul(two, iternum), nb::int_(1)), two);
    nb::object prob = power(np.attr("sin")(mul(turns, theta)), two);
    return nb::make_tuple(prob, theta);
}

}  // namespace

NB_MODULE(ampsearch, m) {
    vxb::require_sdk();
    vxb::init_module();
    // Stored so later calls look up CPUQVM, QProg and np on the module at call time, which picks
    // up any rebinding.
    g_module = m;

    vxb::import_names(m, "veltrix3.core", {"CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER"});
    m.attr("np") = nb::module_::import_("numpy");
    vxb::star_import(m, "veltrix_alg.plugin");

    // gc_slots exposes the four held objects to Python's cycle collector, so an operator that
    // refers back to its Grover can still be freed.
    nb::class_<Grover>(m, "Grover", nb::type_slots(vxb::gc_slots<Grover, &Grover::in_operator, &Grover::flip_operator, &Grover::u_s,
                                                         &Grover::amplify>()),
                       "Grover search circuit from a state preparation, an oracle and a "
                       "reflection about the all-zero state.\n\n"
                       "Operators are callables taking one register and returning a gate or a "
                       "circuit. ``mark_data`` (one bit string or a list, read from its end: "
                       "the last character belongs to the first qubit) builds the oracle when "
                       "``flip_operator`` is not given: ``functools.partial(mark_data_reflection, "
                       "mark_data=mark_data)``. ``amplify_operator``, when given, "
                       "replaces the whole amplification operator and receives every qubit "
                       "involved.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<Grover> self, nb::object in_operator, nb::object flip_operator,
               nb::object zero_flip, nb::object mark_data, nb::object amplify_operator) {
                // The default preparation is looked up on the module when the instance is built
                // and stored as a plain attribute.
                if (in_operator.is_none()) in_operator = g_module.attr("hadamard_circuit");
                // The oracle keeps the data it is built from: a partial of the module's own
                // mark_data_reflection pickles and copies (the function by reference).
                if (flip_operator.is_none() && !mark_data.is_none())
                    flip_operator = nb::module_::import_("functools").attr("partial")(
                        g_mark_data_reflection, "mark_data"_a = mark_data);
                // place builds the C++ struct inside the Python instance that nanobind allocated.
                vxb::place(self, Grover{std::move(in_operator), std::move(flip_operator),
                                        std::move(zero_flip), std::move(amplify_operator)});
            },
            nb::sig("def __init__(self, in_operator=None, flip_operator=None, zero_flip=None, "
                    "mark_data=None, amplify_operator=None) -> None"),
            "in_operator"_a.none() = nb::none(), "flip_operator"_a.none() = nb::none(),
            "zero_flip"_a.none() = nb::none(), "mark_data"_a.none() = nb::none(),
            "amplify_operator"_a.none() = nb::none())
        .def_rw("in_operator", &Grover::in_operator, nb::arg("value").none(),
                "State preparation A, called with the input register.")
        .def_rw("flip_operator", &Grover::flip_operator, nb::arg("value").none(),
                "Oracle, called with the oracle register; None for Z on its last qubit.")
        .def_rw("u_s", &Grover::u_s, nb::arg("value").none(),
                "Reflection about the all-zero state; None for the default X-CZ-X block.")
        .def_rw("amplify", &Grover::amplify, nb::arg("value").none(),
                "Whole amplification operator, or None to build it from the others.")
        .def(
            "cir",
            [](Grover& self, nb::handle q_input, nb::handle q_flip, nb::handle q_zero,
               nb::handle iternum) {
                // Held for the whole build: an operator may reassign the others (or itself)
                // on this instance while it runs.
                nb::object in_operator = self.in_operator, flip_operator = self.flip_operator,
                           u_s = self.u_s, amplify = self.amplify;
                // Receives the local strong references, not the attributes, so the build sees one
                // fixed set of operators.
                return grover_cir_impl(in_operator, flip_operator, u_s, amplify, q_input,
                                       q_flip, q_zero, iternum);
            },
            nb::sig("def cir(self, q_input=None, q_flip=None, q_zero=None, iternum: int = 1) "
                    "-> veltrix3.core.QCircuit"),
            "q_input"_a.none() = nb::none(), "q_flip"_a.none() = nb::none(),
            "q_zero"_a.none() = nb::none(), "iternum"_a.none() = 1,
            "The Grover search circuit: the preparation on ``q_input``, then ``iternum`` "
            "amplification operators (oracle on ``q_flip``, inverse preparation, reflection "
            "about zero on ``q_zero``, preparation). ``q_flip`` and ``q_zero`` default to "
            "``q_input``; a single handle is taken as a one-qubit register. ``iternum`` must "
            "be an int (TypeError otherwise); 0 or less gives the preparation alone.");

    m.def("iter_num", &iter_num, nb::sig("def iter_num(q_num, sol_num) -> int"),
          "q_num"_a.none(), "sol_num"_a.none(),
          "Optimal number of Grover iterations, floor(pi/4 * sqrt(2**q_num / sol_num)), for "
          "``sol_num`` targets among 2**q_num states.");
    m.def("iter_analysis", &iter_analysis,
          nb::sig("def iter_analysis(q_num, sol_num, iternum=1) -> tuple[float, float]"),
          "q_num"_a.none(), "sol_num"_a.none(),
          "iternum"_a.none() = 1,
          "Success probability after ``iternum`` Grover iterations and the rotation angle "
          "theta = 2 arcsin(sqrt(sol_num / 2**q_num)), as the tuple (prob, theta).");
    m.def("amp_operator", &amp_operator_impl,
          nb::sig("def amp_operator(q_input=None, q_flip=None, q_zero=None, in_operator=None, "
                  "flip_operator=None, zero_flip=None) -> veltrix3.core.QCircuit"),
          "q_input"_a.none() = nb::none(),
          "q_flip"_a.none() = nb::none(), "q_zero"_a.none() = nb::none(),
          "in_operator"_a.none() = nb::none(), "flip_operator"_a.none() = nb::none(),
          "zero_flip"_a.none() = nb::none(),
          "One amplification operator: oracle on ``q_flip``, inverse preparation on "
          "``q_input``, reflection about zero on ``q_zero``, preparation. Defaults: H on every "
          "input qubit, Z on the last input qubit, and X-CZ-X over ``q_zero`` (which defaults "
          "to ``q_input``).");
    m.def("mark_data_reflection", &mark_data_reflection_impl,
          nb::sig("def mark_data_reflection(qubits: list = None, mark_data=None) "
                  "-> veltrix3.core.QCircuit"),
          "qubits"_a.none() = nb::none(),
          "mark_data"_a.none() = nb::none(),
          "Circuit flipping the phase of each basis state named by ``mark_data`` (a bit "
          "string or a list of them; the last character belongs to ``qubits[0]``, '0' demands "
          "0 and any other character 1). ``qubits`` must be a list or None (TypeError "
          "otherwise).");
    // Owned: the module attribute may be rebound, and every oracle made later still needs it.
    g_mark_data_reflection = nb::object(m.attr("mark_data_reflection")).release();

    // As with Grover, the five held objects are traversed by the cycle collector, since callbacks
    // may refer back to the search.
    nb::class_<AdaptiveSearch>(
        m, "GroverAdaptiveSearch", nb::type_slots(vxb::gc_slots<AdaptiveSearch, &AdaptiveSearch::current_min, &AdaptiveSearch::n_index,
                                        &AdaptiveSearch::n_value, &AdaptiveSearch::init_circuit,
                                        &AdaptiveSearch::oracle_circuit>()),
        "Grover adaptive search: minimises a caller's function over bit strings of "
        "``n_index`` bits by repeated one-shot Grover searches that lower a threshold.\n\n"
        "``oracle_circuit(qubits, current_min)`` must flip the phase of the keys better than "
        "``current_min`` and leave the result qubits as found; ``init_circuit(qubits, "
        "current_min)``, when given, prepares the search state (H on the key qubits "
        "otherwise).")
        .def(
            "__init__",
            [](nb::pointer_and_handle<AdaptiveSearch> self, nb::object init_value, nb::object n_index,
               nb::object init_circuit, nb::object oracle_circuit) {
                // n_value starts as None and is first set by the first search's registers().
                vxb::place(self, AdaptiveSearch{std::move(init_value), std::move(n_index), nb::none(),
                                                std::move(init_circuit), std::move(oracle_circuit)});
            },
            nb::sig("def __init__(self, init_value, n_index, init_circuit=None, "
                    "oracle_circuit=None) -> None"),
            "init_value"_a.none(), "n_index"_a.none(), "init_circuit"_a.none() = nb::none(),
            "oracle_circuit"_a.none() = nb::none())
        .def_rw("_current_min", &AdaptiveSearch::current_min, nb::arg("value").none(),
                "The threshold: the best value known so far.")
        .def_rw("n_index", &AdaptiveSearch::n_index, nb::arg("value").none(),
                "Number of key qubits.")
        .def_rw("n_value", &AdaptiveSearch::n_value, nb::arg("value").none(),
                "Number of result qubits of the latest search (None before the first).")
        .def_rw("init_circuit", &AdaptiveSearch::init_circuit, nb::arg("value").none(),
                "State-preparation callback, or None.")
        .def_rw("oracle_circuit", &AdaptiveSearch::oracle_circuit, nb::arg("value").none(),
                "Oracle callback, or None.")
        .def("_init_circuit", &gas_init_circuit, nb::sig("def _init_circuit(self, qlist)"),
             "qlist"_a.none(),
             "The preparation of one search: H on the key qubits, or the caller's "
             "``init_circuit(qlist, current_min)``.")
        .def("_oracle_circuit", &gas_oracle_circuit, nb::sig("def _oracle_circuit(self, qlist)"),
             "qlist"_a.none(),
             "The oracle of one search: Z on the last qubit, or the caller's "
             "``oracle_circuit(qlist, current_min)``.")
        .def("run", &gas_run,
             nb::sig("def run(self, continue_times: int = 3, n_value_function=None, "
                     "value_function=None, rotation_change='random', process_show=False) "
                     "-> tuple[list[list[int]], object]"),
             "continue_times"_a.none() = 3,
             "n_value_function"_a.none() = nb::none(), "value_function"_a.none() = nb::none(),
             "rotation_change"_a.none() = "random", "process_show"_a.none() = false,
             "Runs the adaptive search and returns (minimisers, minimum): each minimiser a "
             "list of bits, element i for key qubit i. ``n_value_function(current_min)`` gives "
             "the result-register size, ``value_function(outcome)`` the value of a measured "
             "key string. The run stops after ``continue_times`` searches in a row without "
             "improvement (an int, TypeError otherwise) or when every key has been measured. "
             "``rotation_change`` is 'random' or 'increase' (NameError otherwise); "
             "``process_show`` prints the progress. ``n_index`` must be a non-negative integer "
             "(TypeError, ValueError otherwise).")
        .def_static("_bin_to_int", &bin_to_int, nb::sig("def _bin_to_int(bin_value) -> float"),
                    "bin_value"_a.none(),
                    "Two's-complement value of a bit string, first character the sign bit, "
                    "as a float.");

    // Instances pickle and copy with their state.
    vxb::def_pickle_fields<Grover>(m.attr("Grover"), &Grover::in_operator, &Grover::flip_operator,
        &Grover::u_s, &Grover::amplify);
    // current_min is pickled too, so a copied or restored search resumes from its latest
    // threshold.
    vxb::def_pickle_fields<AdaptiveSearch>(m.attr("GroverAdaptiveSearch"),
        &AdaptiveSearch::current_min, &AdaptiveSearch::n_index, &AdaptiveSearch::n_value,
        &AdaptiveSearch::init_circuit, &AdaptiveSearch::oracle_circuit);
}

// veltrix_alg.Binquad.Binquad: quadratic forms over binary variables and their minimisers
// (Grover adaptive search, QAOA, exhaustive traversal).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/ampsearch.hpp"
#include "alg/binquad.hpp"
#include "alg/qft.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vx::alg::binquad::Rows;

namespace {

// This module's globals: the imported names are looked up here at call time, as module
// globals are, so a caller that rebinds one (a stand-in driver, say) is honoured.
nb::handle g_module;

nb::object global(const char* name) { return g_module.attr(name); }

using vxb::as_list;
using vxb::length;
using vxb::raise;
// Held while it converts: a form's attribute may be reassigned by its own __float__, and Python
// still reads the object when that returns no float.
double num(nb::handle h) { return vxb::to_double(nb::borrow(h)); }

// Coefficients are read as they are given (lists, tuples, numpy arrays, any real numbers).
// The object is held: its own __dlpack__, which the array check calls, may release the
// attribute it came from before it is iterated.
std::vector<double> vec_of(nb::handle h) {
    const nb::object held = nb::borrow(h);
    std::vector<double> out;
    if (vxb::try_numpy_values(h, out)) return out;
    for (nb::handle e : h) out.push_back(num(e));
    return out;
}

Rows rows_of(nb::handle h) {
    const nb::object held = nb::borrow(h);  // as in vec_of
    Rows out;
    vxb::Matrix<double> a;
    if (vxb::try_numpy_matrix(h, a)) {
        for (size_t i = 0; i < a.rows; ++i)
            out.emplace_back(a.data.begin() + i * a.cols, a.data.begin() + (i + 1) * a.cols);
        return out;
    }
    for (nb::handle row : h) out.push_back(vec_of(row));
    return out;
}

// A list of n zeros (ints), every allocation checked.
nb::list zeros_list(Py_ssize_t n) {
    nb::list l = nb::steal<nb::list>(vxb::checked(PyList_New(n)).release());
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, vxb::checked(PyLong_FromLong(0)).release().ptr());
    return l;
}

// Element k is bit (n-1-k) of idx; sized once (no over-allocation), every allocation checked.
nb::list bits_list(std::uint64_t idx, int n) {
    nb::list x = nb::steal<nb::list>(vxb::checked(PyList_New(n)).release());
    for (int k = 0; k < n; ++k)
        PyList_SET_ITEM(x.ptr(), k, vxb::checked(PyLong_FromLong(vx::bitkey::digit(idx, n, k))).release().ptr());
    return x;
}

// ------------------------------------------------------------------ the form

struct QuadraticBinary {
    nb::object constant, linear, quadratic;
};

struct BinquadGAS : QuadraticBinary {
    nb::object init_value;
};

struct BinquadQAOA : QuadraticBinary {};

const char* kNoVariables = "无法从给定函数创建多项式：函数中没有变量。";
const char* kSizeMismatch = "Quadratic size should be eqaul to linear size";

// The constructor's rule for the coefficients: a matrix and a vector of the same length
// (either may be None). Checked again where a form is read, and for a pickled state. Both
// held by value: the first one's __len__ may reassign the other on the instance.
void check_sizes(nb::object quadratic, nb::object linear) {
    if (!quadratic.is_none() && !linear.is_none() && length(quadratic) != length(linear))
        throw nb::value_error(kSizeMismatch);
}

void check_state(QuadraticBinary& f) { check_sizes(f.quadratic, f.linear); }

// Positions at which the elements of `lst` equal `item` (Python ==, no identity shortcut).
std::vector<Py_ssize_t> positions(nb::handle lst, nb::handle item) {
    std::vector<Py_ssize_t> out;
    Py_ssize_t i = 0;
    for (nb::handle e : lst) {
        if (vxb::compare(e, item, Py_EQ)) out.push_back(i);
        ++i;
    }
    return out;
}

nb::tuple quadratic_func_to_coeff(nb::handle expr) {
    nb::list symbols = as_list(expr.attr("free_symbols"));
    if (nb::len(symbols) == 0) throw nb::value_error(kNoVariables);
    nb::object poly = nb::module_::import_("sympy").attr("Poly")(expr);
    nb::object monoms = poly.attr("monoms")();
    nb::list coeffs = as_list(poly.attr("coeffs")());
    const size_t n = nb::len(nb::object(poly.attr("gens")));  // sympy's default order

    double constant = 0.0;
    std::vector<double> linear(n, 0.0), quadratic(n * n, 0.0);
    nb::int_ one(1), two(2);
    nb::list gens = as_list(poly.attr("gens"));
    size_t term = 0;
    for (nb::handle e : monoms) {
        if (term >= nb::len(coeffs)) break;
        // A term of degree 3 or more has no place in the matrix, vector or constant; it is
        // refused rather than written over another coefficient.
        std::vector<long> exps;
        long degree = 0;
        for (nb::handle p : e) degree += exps.emplace_back(nb::cast<long>(p));
        if (degree > 2) {
            std::string text;
            for (size_t g = 0; g < exps.size(); ++g) {
                if (exps[g] == 0) continue;
                if (!text.empty()) text += "*";
                text += vxb::str_text(nb::object(gens[g]));
                if (exps[g] > 1) text += "**" + std::to_string(exps[g]);
            }
            raise(PyExc_ValueError, "the form must be quadratic: the term " + text +
                                        " has degree " + std::to_string(degree));
        }
        const double c = num(coeffs[term++]);
        std::vector<Py_ssize_t> ones = positions(e, one), twos = positions(e, two);
        if (!twos.empty())
            linear[twos[0]] += c;  // x^2 = x for a binary variable
        else if (ones.empty())
            constant = c;
        else if (ones.size() == 1)
            linear[ones[0]] += c;
        else
            quadratic[ones[0] * n + ones[1]] = c;
    }
    nb::object f64 = nb::module_::import_("numpy").attr("float64");
    return nb::make_tuple(vxb::to_numpy(std::move(quadratic), n, n), vxb::to_numpy(std::move(linear)),
                          f64(constant));
}

// Reads a problem into the three attributes (the dict's own objects, uncopied).
QuadraticBinary read_problem(nb::handle problem) {
    nb::object quadratic, linear, constant;
    const int is_expr = PyObject_IsInstance(problem.ptr(), global("sp").attr("Basic").ptr());
    if (is_expr < 0) throw nb::python_error();
    if (is_expr) {
        nb::tuple t = quadratic_func_to_coeff(problem);
        quadratic = t[0];
        linear = t[1];
        constant = t[2];
    } else if (PyDict_Check(problem.ptr())) {
        quadratic = problem["quadratic"];
        linear = problem["linear"];
        constant = problem["constant"];
    } else {
        throw nb::value_error("Input error.");
    }
    check_sizes(quadratic, linear);
    if (quadratic.is_none() && !linear.is_none()) {
        const Py_ssize_t n = length(linear);
        const double nd = static_cast<double>(n);
        vxb::check_result_fits(nd, 64 + 8 * nd, "a zero quadratic matrix of " + std::to_string(n) + " x " +
                                                    std::to_string(n) + " entries");
        nb::list rows = zeros_list(0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((i & 0xFF) == 0xFF) vxb::check_signals();
            rows.append(zeros_list(n));
        }
        quadratic = rows;
    } else if (linear.is_none() && !quadratic.is_none()) {
        linear = zeros_list(length(quadratic));
    } else if (linear.is_none() && quadratic.is_none()) {
        nb::list rows = zeros_list(0);
        rows.append(zeros_list(1));
        quadratic = rows;
        linear = zeros_list(1);
    }
    return QuadraticBinary{constant, linear, quadratic};
}

// The form shifted by a threshold, as the search's callbacks see it.
struct Shifted {
    nb::object quadratic, linear;
    double constant;
};

Shifted shifted(const QuadraticBinary& f, nb::handle t) {
    check_sizes(f.quadratic, f.linear);
    // The constant held: its own __sub__ may reassign it, and Python then asks t's __rsub__.
    nb::object c = nb::object(f.constant) - nb::borrow(t);
    return Shifted{f.quadratic, f.linear, num(c)};
}

int register_size(nb::handle quadratic, nb::handle linear, double c) {
    // A missing side of the shifted form is zeros, which add nothing to either bound.
    Rows A = quadratic.is_none() ? Rows{} : rows_of(quadratic);
    std::vector<double> b = linear.is_none() ? std::vector<double>{} : vec_of(linear);
    return vx::alg::binquad::result_qubits(A, b, c);
}

double constant_of(const QuadraticBinary& f) {
    if (f.constant.is_none())
        raise(PyExc_TypeError, "the form's constant is None; a number is required");
    return num(f.constant);
}

nb::list query_qnumber(const QuadraticBinary& f) {
    nb::list sizes = vxb::new_list();
    sizes.append(nb::int_(1));
    sizes.append(nb::int_(length(f.linear)));
    sizes.append(nb::int_(length(f.quadratic)));
    nb::object n_key = global("np").attr("max")(sizes);
    const int n_res = vx::alg::binquad::result_qubits(rows_of(f.quadratic), vec_of(f.linear), constant_of(f));
    nb::list out = vxb::new_list();
    out.append(n_key);
    out.append(nb::int_(n_res));
    return out;
}

vx::Circuit cir(const QuadraticBinary& f, nb::handle q_key, nb::handle q_res) {
    const Py_ssize_t n = length(q_key);
    const Py_ssize_t m = length(q_res);
    std::vector<int> keys = vxb::to_qubits(q_key), res = vxb::to_qubits(q_res);
    double c = 0.0;
    if (nb::object(f.constant).not_equal(nb::int_(0))) {  // held, as in shifted
        if (f.constant.is_none() && m > 0)
            raise(PyExc_TypeError, "unsupported operand type(s) for *: 'float' and 'NoneType'");
        if (m > 0) c = num(f.constant);
    }
    Rows A;
    std::vector<double> b;
    if (!f.quadratic.is_none()) A = rows_of(f.quadratic);
    if (!f.linear.is_none()) b = vec_of(f.linear);
    auto terms = vx::alg::binquad::encode_terms(f.quadratic.is_none() ? nullptr : &A,
                                       f.linear.is_none() ? nullptr : &b, c, static_cast<int>(n));
    return vx::alg::binquad::phase_encode(terms, keys, res);
}

double function_value(const QuadraticBinary& f, nb::handle var_array) {
    std::vector<double> x = vec_of(var_array);
    std::vector<double> b = vec_of(f.linear);
    return vx::alg::binquad::form_value(rows_of(f.quadratic), b, constant_of(f), x);
}

nb::tuple traversal(const QuadraticBinary& f) {
    std::vector<double> b = vec_of(f.linear);
    const Rows A = rows_of(f.quadratic);
    const double c = constant_of(f);
    const int n = static_cast<int>(b.size());
    // Each minimiser becomes a list of n ints: ties beyond what memory holds (an all-zero
    // form of 30 variables has 2^30) stop the traversal with MemoryError.
    const double per_tie = 8.0 /* its counter */ + 8.0 /* slot in the result */ + 56.0 + 8.0 * n;
    const auto max_ties = static_cast<std::uint64_t>(static_cast<double>(vx::available_memory()) / per_tie);
    vx::alg::binquad::TraversalResult r;
    {
        nb::gil_scoped_release release;  // pure C++; Ctrl-C is polled for inside
        r = vx::alg::binquad::traverse_minimum(A, b, c, max_ties);
    }
    nb::list sols = nb::steal<nb::list>(vxb::checked(PyList_New(static_cast<Py_ssize_t>(r.argmin.size()))).release());
    for (size_t i = 0; i < r.argmin.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) vxb::check_signals();
        PyList_SET_ITEM(sols.ptr(), static_cast<Py_ssize_t>(i), bits_list(r.argmin[i], n).release().ptr());
    }
    return nb::make_tuple(sols, nb::float_(r.minimum));
}

// ------------------------------------------------------------------ private helpers

nb::list bit_to_list(nb::handle t, nb::handle n) {
    nb::list base = vxb::new_list();
    base.append(nb::int_(0));
    nb::list lst = nb::steal<nb::list>(vxb::mul(base, n).release());  // [0] * n
    const Py_ssize_t size = nb::len(lst);
    nb::object v = nb::borrow(t);
    nb::int_ zero(0), one(1), two(2);
    Py_ssize_t p = -1;
    while (v.not_equal(zero)) {
        if (p < -size) raise(PyExc_IndexError, "list assignment index out of range");
        nb::object bit = vxb::checked(PyNumber_Remainder(v.ptr(), two.ptr()));
        PyList_SetItem(lst.ptr(), size + p, bit.release().ptr());
        v = vxb::checked(PyNumber_Rshift(v.ptr(), one.ptr()));
        --p;
    }
    return lst;
}

nb::list get_index(nb::handle lst, nb::handle item) {
    nb::list out = vxb::new_list();
    for (Py_ssize_t i : positions(lst, item)) out.append(nb::int_(i));
    return out;
}

nb::object pre_init_select(nb::handle quadratic, nb::handle linear, nb::handle constant) {
    const Py_ssize_t n = length(quadratic);
    if (n == 0) raise(PyExc_ZeroDivisionError, "float division");
    nb::float_ w(1.0 / static_cast<double>(n));
    nb::object w2 = w * w;
    nb::object res = nb::borrow(constant);
    for (nb::handle b : linear) res = res + nb::borrow(b) * w;
    for (Py_ssize_t i = 0; i < n; ++i) res = res + quadratic[nb::int_(i)][nb::int_(i)] * w;
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j) res = res + quadratic[nb::int_(i)][nb::int_(j)] * w2;
    return res;
}

// ------------------------------------------------------------------ Grover adaptive search

vx::Circuit flip_oracle(const BinquadGAS& f, nb::handle q_index_value, nb::handle current_min) {
    const size_t n = static_cast<size_t>(length(f.quadratic));
    std::vector<int> all = vxb::to_qubits(q_index_value);
    const size_t split = std::min(n, all.size());
    std::vector<int> q_index(all.begin(), all.begin() + split), q_value(all.begin() + split, all.end());
    Shifted s = shifted(f, current_min);
    // An empty result register (the sizing can give 0) has no sign qubit: nothing to mark.
    if (q_value.empty()) return vx::Circuit{};
    Rows A;
    std::vector<double> b;
    if (!s.quadratic.is_none()) A = rows_of(s.quadratic);
    if (!s.linear.is_none()) b = vec_of(s.linear);
    auto terms = vx::alg::binquad::encode_terms(s.quadratic.is_none() ? nullptr : &A,
                                       s.linear.is_none() ? nullptr : &b, s.constant,
                                       static_cast<int>(q_index.size()));
    return vx::alg::binquad::sign_flip_oracle(terms, q_index, q_value);
}

int n_value(const BinquadGAS& f, nb::handle current_min) {
    Shifted s = shifted(f, current_min);
    return register_size(s.quadratic, s.linear, s.constant);
}

double value_of_key(const BinquadGAS& f, nb::handle var_array) {
    std::vector<double> x;
    for (nb::handle ch : var_array) {
        nb::object v = vxb::checked(PyNumber_Long(ch.ptr()));
        x.push_back(PyLong_AsDouble(v.ptr()));
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // The key's last character is x0.
    return vx::alg::binquad::form_value(rows_of(f.quadratic), vec_of(f.linear), constant_of(f), vx::bitkey::per_qubit(x));
}

// The adaptive search of a form in C++: the form is read once, and every search's registers,
// oracle and circuit are built and sampled here. Python is reached only for numbers drawn
// from numpy's global generator (the sampling seed, the random mode's rotation count, both
// taken directly from its bit generator) and for the progress lines.
class FormSearch final : public vx::alg::ampsearch::SearchCallbacks<std::uint64_t, double> {
public:
    FormSearch(const BinquadGAS& f, int n, nb::handle start) : n_(n), start_(nb::borrow(start)) {
        // The callbacks' first shift, in Python: a constant or start that cannot be
        // subtracted fails here as it would at the first search.
        nb::object first = nb::object(f.constant) - start_;  // held, as in shifted
        A_ = rows_of(f.quadratic);
        has_b_ = !f.linear.is_none();
        if (has_b_) {
            if (length(f.linear) != static_cast<Py_ssize_t>(n)) throw nb::value_error(kSizeMismatch);
            b_ = vec_of(f.linear);
        }
        constant_ = num(f.constant);
        threshold_ = num(start_);
        (void)num(first);
    }

    double threshold() override { return threshold_; }

    std::vector<int> registers() override {
        const double c = constant_ - threshold_;
        const int m = vx::alg::binquad::result_qubits(A_, b_, c);
        std::vector<int> q(static_cast<std::size_t>(n_) + static_cast<std::size_t>(m));
        for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<int>(i);
        return q;
    }

    vx::alg::ampsearch::Rotation rotation_mode() override { return vx::alg::ampsearch::Rotation::Random; }

    long long draw_rotations(double bound) override {
        return vxb::draw_int(1, static_cast<long long>(bound));
    }

    vx::Circuit preparation(const std::vector<int>& qubits) override {
        return vx::alg::apply_each(vx::Kind::H, keys_of(qubits));
    }

    vx::Circuit oracle(const std::vector<int>& qubits) override {
        std::vector<int> keys = keys_of(qubits);
        std::vector<int> res(qubits.begin() + static_cast<std::ptrdiff_t>(keys.size()), qubits.end());
        // An empty result register (the sizing can give 0) has no sign qubit: nothing to mark.
        if (res.empty()) return vx::Circuit{};
        auto terms = vx::alg::binquad::encode_terms(&A_, has_b_ ? &b_ : nullptr, constant_ - threshold_,
                                                    static_cast<int>(keys.size()));
        return vx::alg::binquad::sign_flip_oracle(terms, keys, res);
    }

    std::uint64_t sample(vx::Circuit program) override {
        const int n = program.max_qubit() + 1;
        const std::uint64_t seed = vxb::draw_seed();
        vx::RunResult r;
        if (n <= 12) {
            r = vx::run_program(program, n, 1, seed);
        } else {
            nb::gil_scoped_release release;
            r = vx::run_program(program, n, 1, seed);
        }
        if (r.counts.empty()) throw nb::index_error("the simulator returned no measured outcome");
        return r.counts.begin()->first;
    }

    double value(const std::uint64_t& key) override {
        if (!has_b_) raise(PyExc_TypeError, "'NoneType' object is not iterable");
        std::vector<double> x(static_cast<std::size_t>(n_));
        for (int i = 0; i < n_; ++i) x[static_cast<std::size_t>(i)] = i < 64 ? static_cast<double>((key >> i) & 1U) : 0.0;
        return vx::alg::binquad::form_value(A_, b_, constant_, x);
    }

    vx::alg::ampsearch::Verdict judge(const double& value) override {
        const double v = value - threshold_;
        if (v < 0) return vx::alg::ampsearch::Verdict::Better;
        return v == 0 ? vx::alg::ampsearch::Verdict::Equal : vx::alg::ampsearch::Verdict::Other;
    }

    void lower_threshold(const double& value) override {
        threshold_ = value;
        improved_ = true;
    }

    bool same_key(const std::uint64_t& a, const std::uint64_t& b) override { return a == b; }

    std::vector<int> key_bits(const std::uint64_t& key) override {
        return vx::alg::ampsearch::index_key_bits(key, n_);
    }

    void show_search(long long search, long long rotation_count) override {
        vxb::print_line("======searching", search, ",rotation =", rotation_count, "======");
    }
    void show_improvement(const std::uint64_t& key, const double& value) override {
        vxb::print_line("Current minimum Key: ", key_text(key));
        vxb::print_line("Current minimum Value: ", nb::float_(value));
    }
    void show_again(const std::uint64_t& key, const double& minimum) override {
        vxb::print_line("minimum Key Again: ", key_text(key));
        vxb::print_line("minimum Value No Change: ", minimum_object(minimum));
    }
    void show_total(long long searches) override { vxb::print_line("rotations: ", searches); }

    // The minimum as the run returns it: the value of the last improvement as a float, or
    // the start value as it was given.
    nb::object minimum_object(double minimum) const {
        return improved_ ? nb::object(nb::float_(minimum)) : start_;
    }

private:
    std::vector<int> keys_of(const std::vector<int>& qubits) const {
        const std::size_t k = std::min(qubits.size(), static_cast<std::size_t>(n_));
        return std::vector<int>(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(k));
    }
    nb::str key_text(std::uint64_t key) const {
        const std::string text = vx::bitkey::key_of(key, n_);
        return nb::str(text.c_str(), text.size());
    }

    int n_;
    nb::object start_;
    Rows A_;
    std::vector<double> b_;
    bool has_b_ = false;
    double constant_ = 0.0;
    double threshold_ = 0.0;
    bool improved_ = false;
};

// The package's own search class, as imported when the module loaded (a strong reference,
// never released: the module holds it for the life of the process).
nb::handle g_search_class;

// True when the run can use FormSearch: the module's GroverAdaptiveSearch is still the
// package's and neither the instance nor a subclass replaces one of the three callbacks.
// Otherwise the run goes through those Python objects, as a caller who replaced them expects.
bool own_callbacks(nb::handle self) {
    if (!global("GroverAdaptiveSearch").is(g_search_class)) return false;
    nb::handle ours = nb::type<BinquadGAS>();
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    for (const char* name : {"_flip_oracle_function", "_n_value_function", "_value_function"}) {
        if (!vxb::own_method(self, name, nb::object(ours.attr(name)))) return false;
        if (PyDict_Check(dict.ptr()) && vxb::dict_item(dict, name).is_valid()) return false;
    }
    return true;
}

nb::object gas_run(nb::pointer_and_handle<BinquadGAS> self, nb::handle continue_times,
                   nb::handle init_value, nb::handle process_show) {
    vxb::check_exact_int(continue_times, "continue_times");
    const BinquadGAS& f = *self.p;
    const Py_ssize_t n = length(f.quadratic);
    nb::object start = init_value.is_none() ? f.constant : nb::borrow(init_value);
    if (!own_callbacks(self.h)) {
        nb::object search = global("GroverAdaptiveSearch")(
            "init_value"_a = start, "n_index"_a = nb::int_(n),
            "oracle_circuit"_a = self.h.attr("_flip_oracle_function"));
        return search.attr("run")("continue_times"_a = continue_times,
                                  "n_value_function"_a = self.h.attr("_n_value_function"),
                                  "value_function"_a = self.h.attr("_value_function"),
                                  "process_show"_a = process_show);
    }
    if (n > INT_MAX / 2) raise(PyExc_OverflowError, "too many variables for a search: " + std::to_string(n));
    const bool show = vxb::truthy(process_show);
    FormSearch search(f, static_cast<int>(n), start);
    vx::alg::ampsearch::SearchSettings settings{static_cast<int>(n), vxb::clamp_to_ll(continue_times), show};
    auto r = vx::alg::ampsearch::adaptive_search(search, settings);
    return nb::make_tuple(vxb::int_lists(r.minimisers), search.minimum_object(r.minimum));
}

// ------------------------------------------------------------------ QAOA

nb::object qaoa_run(const BinquadQAOA& f, nb::handle layer, nb::handle optimizer,
                    nb::handle optimizer_option) {
    // The Hamiltonian is built in C++ from the coefficients read once; the driver is looked
    // up in the module at call time (a stand-in driver is honoured).
    (void)length(f.quadratic);  // n = len(quadratic): its own TypeError for None
    const Rows A = rows_of(f.quadratic);
    std::vector<double> b;
    if (!f.linear.is_none()) b = vec_of(f.linear);
    const double c = num(f.constant);
    nb::object H = nb::cast(vx::alg::binquad::hamiltonian(A, f.linear.is_none() ? nullptr : &b, c));
    nb::object driver = global("qaoa");
    nb::object model = driver.attr("QAOA")("problem"_a = H);
    nb::object result = model.attr("run")("layer"_a = layer, "loss_type"_a = "default",
                                          "optimize_type"_a = "default", "optimizer"_a = optimizer,
                                          "optimizer_option"_a = optimizer_option);
    return result[nb::int_(0)];
}

template <class T>
void init_form(nb::pointer_and_handle<T> self, nb::handle problem) {
    QuadraticBinary f = read_problem(problem);
    if constexpr (std::is_same_v<T, BinquadGAS>) {
        vxb::place(self, BinquadGAS{{f.constant, f.linear, f.quadratic}, f.constant});
    } else if constexpr (std::is_same_v<T, QuadraticBinary>) {
        vxb::place(self, QuadraticBinary{f.constant, f.linear, f.quadratic});
    } else {
        vxb::place(self, T{{f.constant, f.linear, f.quadratic}});
    }
}

}  // namespace

NB_MODULE(Binquad, m) {
    // Attributes hold whatever the caller gives, None included.
    const auto any_value = nb::for_setter(nb::arg("value").none());

    vxb::require_sdk();
    vxb::init_module();
    g_module = m;
    g_module.inc_ref();  // the module outlives every call made through it

    m.doc() = "Quadratic functions of binary variables, their phase-encoding circuit and "
              "their minimisation by Grover adaptive search, by QAOA or by traversal.";

    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Union") = typing.attr("Union");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("List") = typing.attr("List");
    m.attr("np") = nb::module_::import_("numpy");
    vxb::import_names(m, "veltrix3.core", {"QCircuit", "U1", "Z"});
    vxb::import_names(m, "veltrix3.hamiltonian", {"PauliOperator"});
    m.attr("sp") = nb::module_::import_("sympy");
    vxb::star_import(m, "veltrix_alg.plugin");
    vxb::import_names(m, "veltrix_alg.Grover", {"Grover", "GroverAdaptiveSearch"});
    g_search_class = nb::object(m.attr("GroverAdaptiveSearch")).release();
    m.attr("qaoa") = nb::module_::import_("veltrix_alg.QAOA.qaoa");

    m.def("_quadratic_func_to_coeff", &quadratic_func_to_coeff, "quadratic_func"_a.none(),
          "Coefficients (quadratic, linear, constant) of a sympy quadratic expression, as "
          "numpy float64 arrays and scalar; variables in sympy's default generator order.");

    nb::class_<QuadraticBinary>(m, "QuadraticBinary", nb::dynamic_attr(),
                                "Q(x) = sum_jk A[j][k] x_j x_k + sum_k b[k] x_k + c over binary "
                                "variables, from a sympy expression or a dict with the keys "
                                "'quadratic', 'linear' and 'constant'.")
        .def("__init__", &init_form<QuadraticBinary>, "problem"_a.none())
        .def_rw("constant", &QuadraticBinary::constant, any_value, "The constant c.")
        .def_rw("linear", &QuadraticBinary::linear, any_value, "The vector b.")
        .def_rw("quadratic", &QuadraticBinary::quadratic, any_value,
                "The matrix A (both triangles and the diagonal count).")
        .def("query_qnumber", &query_qnumber,
             nb::sig("def query_qnumber(self) -> List[int]"),
             "Register sizes [n_key, n_res]: one qubit per variable (at least one) and the "
             "result-register size whose last qubit is the sign qubit of the encoded value.")
        .def("cir", &cir, "q_key"_a.none(), "q_res"_a.none(),
             "Circuit taking |x>|0> to |x>|Q(x) mod 2^m> (m = len(q_res)), built in "
             "Fourier space; q_key[i] holds x_i, q_res[0] is the least significant bit.")
        .def("function_value", &function_value, "var_array"_a.none(),
             "Value of the form at var_array, as a float.")
        .def("binquadbytraversal", &traversal,
             "Exhaustive minimum: (list of minimising bit lists in enumeration order, "
             "minimum as a float); element k of a bit list is x_k. All 2**n assignments are "
             "evaluated: more than 39 variables raise ValueError, and MemoryError comes as soon "
             "as the minimisers found could not be held. Ctrl-C stops it.");

    m.def("_bit_to_list", &bit_to_list, "t"_a.none(), "n"_a.none(),
          "The n-bit binary form of t as a list of ints, most significant bit first.");
    m.def("_get_index", &get_index, "lst"_a.none(), "item"_a.none(),
          "Ascending positions at which lst's elements equal item.");
    m.def("_pre_init_select", &pre_init_select, "quadratic"_a.none(), "linear"_a.none(),
          "constant"_a.none(),
          "Mean of the form when every variable is 1 with probability 1/len(quadratic).");

    nb::class_<BinquadGAS, QuadraticBinary>(
        m, "Binquad_GAS_tarnel", nb::dynamic_attr(),
        "Minimiser of a quadratic binary form by Grover adaptive search: the oracle marks "
        "the assignments whose value lies below the current threshold.")
        .def("__init__", &init_form<BinquadGAS>, "problem"_a.none())
        .def_rw("init_value", &BinquadGAS::init_value, any_value,
                "The form's constant at construction.")
        .def("_flip_oracle_function", &flip_oracle, "q_index_value"_a.none(),
             "current_min"_a.none(),
             "Oracle circuit: encode Q(x) - current_min, flip the phase on the sign qubit, "
             "uncompute. Empty when the result register has no qubit.")
        .def("_n_value_function", &n_value, "current_min"_a.none(),
             "Result-register size of the form shifted by current_min.")
        .def("_value_function", &value_of_key, "var_array"_a.none(),
             "Value of the form for a measured key (its last character is x0).")
        .def("run", &gas_run, "continue_times"_a.none() = 5,
             "init_value"_a.none() = nb::none(),
             "process_show"_a.none() = false,
             nb::sig("def run(self, continue_times: int = 5, init_value=None, process_show=False)"),
             "Runs the adaptive search from init_value (the constant when None) and returns "
             "(list of minimising bit lists, minimum). The form is read once and every search "
             "is built and sampled in C++; when the instance or a subclass replaces one of the "
             "three callbacks, or the module's GroverAdaptiveSearch is rebound, the run goes "
             "through those objects instead.");

    nb::class_<BinquadQAOA, QuadraticBinary>(
        m, "Binquad_QAOA", nb::dynamic_attr(),
        "Minimiser of a quadratic binary form by the package's QAOA driver.")
        .def("__init__", &init_form<BinquadQAOA>, "problem"_a.none())
        .def("run", &qaoa_run, "layer"_a.none() = nb::none(),
             "optimizer"_a.none() = "SLSQP",
             "optimizer_option"_a.none() = nb::none(),
             "Builds the problem Hamiltonian (x_i on qubit n-1-i), runs the QAOA driver and "
             "returns element 0 of its result: a dict from assignment keys (x0 first) to "
             "probabilities.");

    // Instances pickle and copy with their state; the coefficients' lengths must agree, as the
    // constructor demands (every value is otherwise whatever a caller may assign).
    vxb::def_pickle_fields<QuadraticBinary>(m.attr("QuadraticBinary"), &check_state,
        &QuadraticBinary::constant, &QuadraticBinary::linear, &QuadraticBinary::quadratic);
    vxb::def_pickle_fields<BinquadGAS>(m.attr("Binquad_GAS_tarnel"), [](BinquadGAS& f) { check_state(f); },
        &BinquadGAS::constant, &BinquadGAS::linear, &BinquadGAS::quadratic, &BinquadGAS::init_value);
    vxb::def_pickle_fields<BinquadQAOA>(m.attr("Binquad_QAOA"), [](BinquadQAOA& f) { check_state(f); },
        &BinquadQAOA::constant, &BinquadQAOA::linear, &BinquadQAOA::quadratic);
}

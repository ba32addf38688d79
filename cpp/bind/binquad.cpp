// veltrix_alg.Binquad.Binquad: quadratic forms over binary variables and their minimisers
// (Grover adaptive search, QAOA, exhaustive traversal).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/binquad.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"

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
double num(nb::handle h) { return vxb::to_double(h); }

// Coefficients are read as they are given (lists, tuples, numpy arrays, any real numbers).
std::vector<double> vec_of(nb::handle h) {
    std::vector<double> out;
    if (vxb::try_numpy_values(h, out)) return out;
    for (nb::handle e : h) out.push_back(num(e));
    return out;
}

Rows rows_of(nb::handle h) {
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

nb::list bits_list(std::uint64_t idx, int n) {
    nb::list x;
    for (int k = 0; k < n; ++k) x.append(nb::int_(vx::bitkey::digit(idx, n, k)));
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
                nb::object name = vxb::checked(PyObject_Str(nb::object(gens[g]).ptr()));
                text += nb::cast<std::string>(name);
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
    if (!quadratic.is_none() && !linear.is_none() && length(quadratic) != length(linear))
        throw nb::value_error(kSizeMismatch);
    if (quadratic.is_none() && !linear.is_none()) {
        const Py_ssize_t n = length(linear);
        nb::list rows;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::list row;
            for (Py_ssize_t j = 0; j < n; ++j) row.append(nb::int_(0));
            rows.append(row);
        }
        quadratic = rows;
    } else if (linear.is_none() && !quadratic.is_none()) {
        const Py_ssize_t n = length(quadratic);
        nb::list zeros;
        for (Py_ssize_t i = 0; i < n; ++i) zeros.append(nb::int_(0));
        linear = zeros;
    } else if (linear.is_none() && quadratic.is_none()) {
        nb::list row, rows, zeros;
        row.append(nb::int_(0));
        rows.append(row);
        zeros.append(nb::int_(0));
        quadratic = rows;
        linear = zeros;
    }
    return QuadraticBinary{constant, linear, quadratic};
}

// The form shifted by a threshold, as the search's callbacks see it.
struct Shifted {
    nb::object quadratic, linear;
    double constant;
};

Shifted shifted(const QuadraticBinary& f, nb::handle t) {
    if (!f.quadratic.is_none() && !f.linear.is_none() && length(f.quadratic) != length(f.linear))
        throw nb::value_error(kSizeMismatch);
    nb::object c = f.constant - nb::borrow(t);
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
    nb::list sizes;
    sizes.append(nb::int_(1));
    sizes.append(nb::int_(length(f.linear)));
    sizes.append(nb::int_(length(f.quadratic)));
    nb::object n_key = global("np").attr("max")(sizes);
    const int n_res = vx::alg::binquad::result_qubits(rows_of(f.quadratic), vec_of(f.linear), constant_of(f));
    nb::list out;
    out.append(n_key);
    out.append(nb::int_(n_res));
    return out;
}

vx::Circuit cir(const QuadraticBinary& f, nb::handle q_key, nb::handle q_res) {
    const Py_ssize_t n = length(q_key);
    const Py_ssize_t m = length(q_res);
    std::vector<int> keys = vxb::to_qubits(q_key), res = vxb::to_qubits(q_res);
    double c = 0.0;
    if (f.constant.not_equal(nb::int_(0))) {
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
    auto r = vx::alg::binquad::traverse_minimum(rows_of(f.quadratic), b, constant_of(f));
    const int n = static_cast<int>(b.size());
    nb::list sols;
    for (std::uint64_t idx : r.argmin) sols.append(bits_list(idx, n));
    return nb::make_tuple(sols, nb::float_(r.minimum));
}

// ------------------------------------------------------------------ private helpers

nb::list bit_to_list(nb::handle t, nb::handle n) {
    nb::list base;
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
    nb::list out;
    for (Py_ssize_t i : positions(lst, item)) out.append(nb::int_(i));
    return out;
}

nb::object pre_init_select(nb::handle quadratic, nb::handle linear, nb::handle constant) {
    const Py_ssize_t n = length(quadratic);
    if (n == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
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

nb::object gas_run(nb::pointer_and_handle<BinquadGAS> self, nb::handle continue_times,
                   nb::handle init_value, nb::handle process_show) {
    vxb::check_exact_int(continue_times, "continue_times");
    const BinquadGAS& f = *self.p;
    nb::object n_index = nb::int_(length(f.quadratic));
    nb::object start = init_value.is_none() ? f.constant : nb::borrow(init_value);
    nb::object search = global("GroverAdaptiveSearch")(
        "init_value"_a = start, "n_index"_a = n_index,
        "oracle_circuit"_a = self.h.attr("_flip_oracle_function"));
    return search.attr("run")("continue_times"_a = continue_times,
                              "n_value_function"_a = self.h.attr("_n_value_function"),
                              "value_function"_a = self.h.attr("_value_function"),
                              "process_show"_a = process_show);
}

// ------------------------------------------------------------------ QAOA

nb::object qaoa_run(const BinquadQAOA& f, nb::handle layer, nb::handle optimizer,
                    nb::handle optimizer_option) {
    nb::object pauli = global("PauliOperator");
    nb::object driver = global("qaoa");
    nb::object p_1 = driver.attr("p_1");
    nb::dict identity;
    identity[""] = 1;
    nb::object zero = nb::int_(0);

    nb::object h_linear = zero * pauli(identity);
    const Py_ssize_t n = length(f.quadratic);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object bi = f.linear.is_none() ? nb::object(zero) : nb::object(f.linear[nb::int_(i)]);
        nb::object coef = bi + f.quadratic[nb::int_(i)][nb::int_(i)];
        h_linear += coef * p_1(nb::int_(n - 1 - i));
    }
    nb::object h_quadratic = zero * pauli(identity);
    for (Py_ssize_t j = 0; j < n; ++j)
        for (Py_ssize_t k = j + 1; k < n; ++k) {
            nb::object coef = f.quadratic[nb::int_(j)][nb::int_(k)] + f.quadratic[nb::int_(k)][nb::int_(j)];
            nb::object term = coef * p_1(nb::int_(n - 1 - j));
            h_quadratic += term * p_1(nb::int_(n - 1 - k));
        }
    nb::dict constant;
    constant[""] = f.constant;
    nb::object h_constant = pauli(constant);
    nb::object H = (h_linear + h_quadratic) + h_constant;

    nb::object model = driver.attr("QAOA")("problem"_a = H);
    nb::object result = model.attr("run")("layer"_a = layer, "loss_type"_a = "default",
                                          "optimize_type"_a = "default", "optimizer"_a = optimizer,
                                          "optimizer_option"_a = optimizer_option);
    return result[nb::int_(0)];
}

template <class T>
void init_form(T* self, nb::handle problem) {
    QuadraticBinary f = read_problem(problem);
    if constexpr (std::is_same_v<T, BinquadGAS>) {
        new (self) BinquadGAS{{f.constant, f.linear, f.quadratic}, f.constant};
    } else if constexpr (std::is_same_v<T, QuadraticBinary>) {
        new (self) QuadraticBinary{f.constant, f.linear, f.quadratic};
    } else {
        new (self) T{{f.constant, f.linear, f.quadratic}};
    }
}

}  // namespace

NB_MODULE(Binquad, m) {
    // Attributes hold whatever the caller gives, None included.
    const auto any_value = nb::for_setter(nb::arg("value").none());

    vxb::require_sdk();
    vxb::register_translators();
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
             "minimum as a float); element k of a bit list is x_k.");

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
             "(list of minimising bit lists, minimum).");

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
}

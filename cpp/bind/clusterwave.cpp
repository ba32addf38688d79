// veltrix_alg.QKmeans.Clusterwave: k-means whose nearest centre is found by swap tests. The
// swap test and the loop are in cpp/alg; this layer reads the caller's values, draws centres
// and sampling seeds from numpy's global generator (so np.random.seed makes a fit
// repeatable) and prints the redraw line.
#include <nanobind/stl/function.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alg/clusterwave.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Both fields keep the caller's objects unconverted: __init__ and the K and tol setters accept
// anything, None included, and fit checks and converts them again on every call.
struct Clusterwave {
    nb::object K, tol;
};

// The distribution of the test qubit as the SDK's get_prob_dict gives it after a measured
// run: keys in ascending order, outcomes never seen absent.
nb::dict outcome_dict(const vx::alg::clusterwave::SwapCounts& s) {
    // Each probability is a count divided by the shot count; for example, 256 outcomes of 1 over
    // 1024 shots give '1': 0.25.
    const double shots = static_cast<double>(vx::alg::clusterwave::kSwapTestShots);
    nb::dict d = vxb::new_dict();
    // A zero count adds no key, so a run with no outcome 1 returns a dict holding only '0'.
    if (s.zeros) d["0"] = static_cast<double>(s.zeros) / shots;
    if (s.ones) d["1"] = static_cast<double>(s.ones) / shots;
    return d;
}

// Each angle goes through to_angle, so None, non-numbers and non-finite values are refused before
// any circuit runs; one sampling seed is drawn for the single swap test.
nb::dict clusterwave_circuit(nb::handle theta0, nb::handle phi0, nb::handle theta, nb::handle phi) {
    const double a = vxb::to_angle(theta0), b = vxb::to_angle(phi0), c = vxb::to_angle(theta),
                 d = vxb::to_angle(phi);
    return outcome_dict(vx::alg::clusterwave::swap_test(a, b, c, d, vxb::draw_seed()));
}

// A coordinate as the distance step reads it: float(v), whose angle must be finite (as the
// SDK's U3 demands).
double coordinate_of(nb::handle v) {
    // float(v) comes first, and its failure is reported as a conversion error; only a value that
    // converts reaches check_coordinate, which gets the label "coordinate" as a callable.
    const double x = vxb::to_double(v);
    vx::alg::clusterwave::check_coordinate(x, [] { return std::string("coordinate"); });
    return x;
}

// k is clamped, so an enormous k becomes LLONG_MAX and the loops run until an index lookup raises.
nb::list point_centroid_distances(nb::handle point, nb::handle centroids, nb::handle k_obj) {
    // range(k): operator.index, and nothing to do for k <= 0.
    const long long k = std::max(0LL, vxb::index_clamped(k_obj));
    // Items in the order the distance step reads them: every coordinate 0, then every 1.
    std::vector<nb::object> xs, ys;
    // Items are fetched in two passes, all coordinate-0 items and then all coordinate-1 items.
    // Each getitem may run Python code, so this fixes the order of those calls and of any error
    // they raise.
    xs.push_back(vxb::getitem(point, 0));
    for (long long i = 0; i < k; ++i) {
        // Signals are polled once per centre in the first pass, so a Ctrl-C can stop a read of
        // many centres.
        vxb::check_signals();
        xs.push_back(vxb::getitem(vxb::getitem(centroids, static_cast<Py_ssize_t>(i)), 0));
    }
    ys.push_back(vxb::getitem(point, 1));
    for (long long i = 0; i < k; ++i)
        ys.push_back(vxb::getitem(vxb::getitem(centroids, static_cast<Py_ssize_t>(i)), 1));
    // Rows of (coordinate 0, coordinate 1): the point, then the centres.
    std::vector<double> rows(2 * xs.size());
    // No item is converted until every item has been fetched. For k = 2, rows becomes [p0, p1,
    // c00, c01, c10, c11]: the point is row 0 and the centres start two doubles later.
    for (size_t i = 0; i < xs.size(); ++i) rows[2 * i] = coordinate_of(xs[i]);
    for (size_t i = 0; i < ys.size(); ++i) rows[2 * i + 1] = coordinate_of(ys[i]);
    const size_t kk = static_cast<size_t>(k);
    // One seed per centre, drawn while the GIL is still held, since seeds come from numpy's global
    // generator.
    const std::vector<std::uint64_t> seeds = vxb::draw_seeds(kk);
    std::vector<double> dist(kk);
    {
        // The GIL is released for the swap tests. Only the C++ vectors rows, seeds and dist are
        // touched inside this block, so no Python object is read without the lock.
        nb::gil_scoped_release unlocked;
        vx::alg::clusterwave::swap_distances(rows.data(), 1, 2, rows.data() + 2, kk, 2, seeds.data(), dist.data());
    }
    nb::list out = vxb::new_list();
    // A zero distance is appended as the int 0 rather than 0.0, which matches the absent '1' key
    // that outcome_dict would give.
    for (double x : dist) {
        if (x == 0.0)
            out.append(0);  // no shot gave 1: the key is absent and the distance is the int 0
        else
            out.append(x);
    }
    return out;
}

// What the k-means loop asks of Python: centre draws, seeds, the redraw line, the lock.
struct PyHooks final : vx::alg::clusterwave::KmeansHooks {
    // These are fit's per-column mean and standard deviation arrays, one value per column of the
    // data.
    nb::object mean, std_dev;
    // K and c are the shape every centre draw must have, K rows by c columns.
    size_t K = 0, c = 0;

    std::vector<double> draw_centres() override {
        // np.random.randn(K, c) * std + mean, looked up at every draw.
        nb::object randn = nb::module_::import_("numpy").attr("random").attr("randn");
        // randn(K, c) * std + mean broadcasts the per-column arrays across the K rows.
        nb::object drawn = vxb::add(vxb::mul(randn(K, c), std_dev), mean);
        vxb::Matrix<double> m = vxb::numpy_matrix<double>(drawn, "the centre draw");
        // The result is checked because randn is looked up afresh and may have been replaced. For
        // K = 3 and c = 4, the draw must be 3 x 4, that is 12 row-major values.
        if (m.rows != K || m.cols != c) throw nb::value_error("the centre draw has the wrong shape");
        return std::move(m.data);
    }
    std::vector<std::uint64_t> draw_seeds(size_t count) override { return vxb::draw_seeds(count); }
    void redrawing() override { vxb::print_line("CALCULATE ERROR!RECALCULATE!"); }
    // work runs without the GIL, so it must not touch Python objects; any exception it throws
    // passes straight out to kmeans_fit.
    void compute(const std::function<void()>& work) override {
        nb::gil_scoped_release unlocked;
        work();
    }
    // check_signals raises if a signal handler raised, and that exception propagates out of
    // kmeans_fit and fit.
    void poll() override {
        vxb::check_signals();
    }
};

nb::tuple fit(const Clusterwave& self, nb::handle data) {
    nb::module_ np = nb::module_::import_("numpy");
    // The reported shape is checked before shape[1] is read on the next lines.
    vxb::check_reported_shape(data, "data");
    nb::object shape = data.attr("shape");
    const long long c_given = vxb::index_clamped(vxb::getitem(shape, 1));
    // Checks before any draw or circuit.
    if (vxb::truthy(np.attr("iscomplexobj")(data)))
        throw nb::value_error("data must be real: swap-test distances need real coordinates");
    // Held: its __float__ may reassign the attribute before a message names it.
    const nb::object tol_obj = self.tol;
    const double tol = vxb::to_real(tol_obj, "tol must be");
    // Written as !(tol >= 0.0) so that NaN fails as well as negative values.
    if (!(tol >= 0.0)) {
        const std::string msg = "tol must be a non-negative number, got " + vxb::repr_text(tol_obj);
        throw nb::value_error(msg.c_str());
    }
    // bool has __index__, so it is refused explicitly; True cannot serve as K = 1.
    if (!vxb::is_index_like(self.K) || PyBool_Check(self.K.ptr())) {
        const std::string msg = "K must be an integer, got " + vxb::py_type_name(self.K);
        throw nb::type_error(msg.c_str());
    }
    // The value is clamped, so an oversized K becomes LLONG_MAX and is then refused by the
    // distinct-row check.
    const long long K = vxb::index_clamped(self.K);
    if (K < 1) {
        const std::string msg = "K must be at least 1, got " + vxb::repr_text(self.K);
        throw nb::value_error(msg.c_str());
    }
    const char* few_columns = "data needs at least two columns: columns 0 and 1 give the distances";
    if (c_given < 2) throw nb::index_error(few_columns);
    vxb::Matrix<double> m = vxb::numpy_matrix<double>(data, "data");
    if (m.cols < 2) throw nb::index_error(few_columns);  // the loops read the data, not its shape
    // Every column must be finite, not only columns 0 and 1, because later columns still enter the
    // centre means and the stopping test.
    for (double x : m.data)
        if (!std::isfinite(x)) throw nb::value_error("data must be finite");
    // Only columns 0 and 1 become angles, so only they go through check_coordinate, each with a
    // row-and-column label.
    for (size_t r = 0; r < m.rows; ++r)
        for (size_t col = 0; col < 2; ++col)
            vx::alg::clusterwave::check_coordinate(
                m(r, col), [&] { return "data row " + std::to_string(r) + " column " + std::to_string(col); });
    std::set<std::pair<double, double>> distinct;  // -0.0 and 0.0 are one value
    // The scan stops as soon as K distinct pairs are found. For K = 3 and rows (0, 0), (-0.0, 0),
    // (1, 1), the + 0.0 turns -0.0 into 0.0, so only 2 pairs are distinct and fit raises
    // ValueError.
    for (size_t r = 0; r < m.rows && static_cast<long long>(distinct.size()) < K; ++r)
        distinct.emplace(m(r, 0) + 0.0, m(r, 1) + 0.0);
    if (static_cast<long long>(distinct.size()) < K) {
        const std::string msg = "data has " + std::to_string(distinct.size()) +
                                " distinct rows in columns 0 and 1, fewer than the " + std::to_string(K) +
                                " clusters asked for";
        throw nb::value_error(msg.c_str());
    }
    // The first centres are drawn from the columns' means and spreads: finite data can still
    // overflow them (squares beyond the float range).
    nb::object mean = np.attr("mean")(data, "axis"_a = 0);
    nb::object std_dev = np.attr("std")(data, "axis"_a = 0);
    // Each of the two arrays is read back as doubles; the first non-finite entry is reported with
    // its column index.
    for (const auto& [what, v] : {std::pair{"mean", &mean}, std::pair{"standard deviation", &std_dev}}) {
        const std::vector<double> vals = vxb::numpy_values<double>(*v);
        for (size_t col = 0; col < vals.size(); ++col)
            if (!std::isfinite(vals[col])) {
                const std::string msg = "data is too large: the " + std::string(what) + " of column " +
                                        std::to_string(col) +
                                        " overflows, so no finite first centres can be drawn; the distances "
                                        "expect columns 0 and 1 in [-1, 1]";
                throw nb::value_error(msg.c_str());
            }
    }
    PyHooks hooks;
    hooks.mean = std::move(mean);
    hooks.std_dev = std::move(std_dev);
    hooks.K = static_cast<size_t>(K);
    hooks.c = m.cols;
    // kmeans_fit runs the iterations and calls back into hooks for draws, seeds, redraw notices,
    // GIL-free work and signal polls; hooks.K and hooks.c give the shape of each draw.
    vx::alg::clusterwave::KmeansResult res = vx::alg::clusterwave::kmeans_fit(m.data.data(), m.rows, m.cols, hooks.K, tol, hooks);
    // The flat centre vector is reshaped into K x c; the labels come back as a 1-D array, one
    // label per row.
    return nb::make_tuple(vxb::to_numpy(std::move(res.centres), hooks.K, m.cols),
                          vxb::to_numpy(std::move(res.labels)));
}

}  // namespace

NB_MODULE(Clusterwave, m) {
    // veltrix3.core is imported first, so the SDK's types are registered before this module binds
    // or returns anything.
    vxb::require_sdk();
    vxb::init_module();
    vxb::init_seed_source();
    m.doc() = "K-means clustering whose distances are swap tests on a three-qubit simulator.";

    // numpy, deepcopy, pi and the SDK names are set as attributes of this module.
    m.attr("np") = nb::module_::import_("numpy");
    vxb::import_names(m, "copy", {"deepcopy"});
    vxb::import_names(m, "numpy", {"pi"});
    vxb::import_names(m, "veltrix3.core",
                      {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"});

    // Every parameter is declared .none(), so a None argument reaches to_angle and gets its
    // message rather than nanobind's overload error.
    m.def("_ClusterwaveCircuit", &clusterwave_circuit, "theta0"_a.none(), "phi0"_a.none(), "theta"_a.none(),
          "phi"_a.none(),
          nb::sig("def _ClusterwaveCircuit(theta0, phi0, theta, phi) -> dict[str, float]"),
          "One swap test between U3(theta0, phi0, 0)|0> (qubit 0) and U3(theta, phi, 0)|0> (qubit 1), "
          "the test qubit 2 measured over 1024 shots: its probability dict, keys '0' and '1' "
          "(an outcome never seen is absent). Sampling seeds come from numpy's global generator.");
    // Here too, None passes through to the function body, where getitem and index_clamped raise on
    // it.
    m.def("_point_centroid_distances", &point_centroid_distances, "point"_a.none(), "centroids"_a.none(),
          "k"_a.none(),
          nb::sig("def _point_centroid_distances(point, centroids, k) -> list[float]"),
          "Swap-test distances of ``point`` to the first ``k`` centres: item j is the frequency of "
          "outcome 1 (the int 0 when it never occurred), an estimate of (1 - |<a|b>|^2) / 2. "
          "Coordinate v maps to the angle (v + 1) * pi / 2; coordinate 1 gives theta, "
          "coordinate 0 phi; further coordinates are ignored.");

    nb::class_<Clusterwave>(
        m, "Clusterwave",
        "QKMeans (Quantum K-Means) is a quantum algorithm that is used for clustering data into k "
        "clusters. Each row goes to the centre at the smallest swap-test distance, computed from "
        "columns 0 and 1, which the caller scales into [-1, 1]; each centre then moves to the mean of "
        "its rows (all columns).\n\n"
        "Limits: distances use columns 0 and 1 only (later columns move with the centres and enter the "
        "stopping test, never a distance), and a coordinate v becomes the angle (v + 1) * pi / 2, so "
        "columns 0 and 1 must lie in [-1, 1] (MinMaxScaler(feature_range=(-1, 1)), as below). Unscaled "
        "data are neither refused nor warned about but give poor clusters: an adjusted Rand index of "
        "0.00 to 0.06 on wine's alcohol and colour intensity as they come against 0.49 to 0.52 scaled, "
        "and 0.34 to 0.75 against 0.87 to 0.89 on iris petals.\n\n"
        "fit(data): ``data`` is a 2-D real numpy array, one sample per row. Returns ``centers_new`` "
        "(the K x c cluster centres) and ``clusters`` (the cluster number of each row).\n\n"
        "Example::\n\n"
        "    from sklearn.datasets import load_iris\n"
        "    from sklearn.preprocessing import MinMaxScaler\n"
        "    data = MinMaxScaler(feature_range=(-1, 1)).fit_transform(load_iris().data[:, 2:4])\n"
        "    centers, clusters = Clusterwave(3).fit(data)\n")
        .def(
            "__init__",
            [](nb::pointer_and_handle<Clusterwave> self, nb::object k, nb::object tol) {
                // k and tol are stored as given, without checks; a bad value shows up only when
                // fit is called.
                vxb::place(self, Clusterwave{std::move(k), std::move(tol)});
            },
            "k"_a.none() = 2, "tol"_a.none() = 0.01,
            nb::sig("def __init__(self, k=2, tol=0.01) -> None"))
        .def_rw("K", &Clusterwave::K, nb::arg("value").none(), "Number of clusters.")
        .def_rw("tol", &Clusterwave::tol, nb::arg("value").none(), "Convergence tolerance on the centre shift.")
        .def("fit", &fit, "data"_a.none(),
             nb::sig("def fit(self, data) -> tuple[numpy.ndarray, numpy.ndarray]"),
             "Clusters the rows of ``data`` and returns (centers_new, clusters).\n\n"
             "The first centres are drawn from numpy's global generator as "
             "np.random.randn(K, c) * std + mean of the data's columns. Each iteration labels "
             "every row with its nearest centre (lowest index among equal distances); when a "
             "cluster comes out empty it prints \"CALCULATE ERROR!RECALCULATE!\" and redraws every "
             "centre (ValueError after 1000 redraws in a row); otherwise each centre moves to the "
             "mean of its rows. The loop stops when the centres moved by less than ``tol``, or by "
             "an amount within ``tol`` of the previous move; at least one iteration runs. The "
             "labels returned are those the last move was computed from.\n\n"
             "ValueError, before anything is drawn, for complex or non-finite data, a ``tol`` "
             "that is negative or NaN, a K below 1, data with fewer than K distinct rows in "
             "columns 0 and 1, a coordinate of columns 0 and 1 too large for its angle, or data "
             "whose column mean or spread overflows (the message names the row or column); "
             "MemoryError, also before anything is drawn, when a distance and a seed for every "
             "(row, centre) pair (16 bytes each) cannot be held.");

    // Instances pickle and copy with their state.
    vxb::def_pickle_fields<Clusterwave>(m.attr("Clusterwave"), &Clusterwave::K, &Clusterwave::tol);
}

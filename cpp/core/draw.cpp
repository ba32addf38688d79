// Text drawing of a circuit: one wire per qubit, operations packed into columns.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/circuit.hpp"
#include "core/interrupt.hpp"

namespace vx {

namespace {

// printf's "%.3f" (to_chars promises the same digits, without printf's format parsing).
std::string angle_text(double a) {
    char buf[400];  // the longest fixed form of a double: 309 digits and the decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    if (s == "-0.000") s = "0.000";
    return s;
}

// Name of the single-qubit action with its angles, e.g. "RX(0.500)".
std::string action_label(Kind k, const std::array<double, 3>& params) {
    std::string s = kind_name(k);
    const int np = kind_nparams(k);
    if (np > 0) {
        s += '(';
        for (int i = 0; i < np; ++i) {
            if (i) s += ',';
            s += angle_text(params[static_cast<std::size_t>(i)]);
        }
        s += ')';
    }
    return s;
}

// The drawing's distinct tokens, each cell holding the number of its own: a drawing may have
// millions of cells, whose strings would take seconds to make and free.
class Tokens {
public:
    static constexpr std::uint32_t kBlank = 0;  // "": a plain wire, or a blank gap
    std::uint32_t id(std::string t) {
        const auto [it, added] = ids_.try_emplace(std::move(t), static_cast<std::uint32_t>(text_.size()));
        if (added) text_.push_back(it->first);
        return it->second;
    }
    const std::string& text(std::uint32_t id) const { return text_[id]; }

private:
    std::vector<std::string> text_{""};
    std::unordered_map<std::string, std::uint32_t> ids_{{"", kBlank}};
};

// One column: a token per wire and per gap below a wire, views into the tables of all columns.
struct Column {
    std::uint32_t* wire;
    std::uint32_t* gap;
};

// Appends `token` centred in `width` characters, padded with `fill`.
void append_centered(std::string& out, const std::string& token, std::size_t width, char fill) {
    const std::size_t left = (width - token.size()) / 2;
    out.append(left, fill);
    out += token;
    out.append(width - token.size() - left, fill);
}

// Writes one operation's tokens into `col`.
void place(const Op& op, Column col, Tokens& tokens) {
    // The lowest and highest marked wires: the connector runs between them.
    int lo = INT_MAX, hi = INT_MIN;
    auto mark = [&](int q, std::string t) {
        col.wire[static_cast<std::size_t>(q)] = tokens.id(std::move(t));
        lo = std::min(lo, q);
        hi = std::max(hi, q);
    };
    if (op.kind == Kind::BARRIER) {
        // Only the listed wires carry the barrier; adjacent listed wires are joined.
        std::vector<int> qs = op.qubits.to_vector();
        std::sort(qs.begin(), qs.end());
        for (std::size_t i = 0; i < qs.size(); ++i) {
            mark(qs[i], "||");
            if (i + 1 < qs.size() && qs[i + 1] == qs[i] + 1)
                col.gap[static_cast<std::size_t>(qs[i])] = tokens.id("||");
        }
        return;
    }
    if (op.kind == Kind::MEASURE) {
        mark(op.qubits[0], "M(c" + std::to_string(op.cbit) + ")");
    } else if (op.kind == Kind::SWAP) {
        for (int q : op.qubits) mark(q, "x");
    } else {
        // The target shows the base single-qubit action: CNOT and TOFFOLI act as X, CZ as Z,
        // CR as U1; every control, built in or added, is a dot.
        Kind base = op.kind;
        if (op.kind == Kind::CNOT || op.kind == Kind::TOFFOLI) base = Kind::X;
        if (op.kind == Kind::CZ) base = Kind::Z;
        if (op.kind == Kind::CR) base = Kind::U1;
        const int target = op.qubits.back();
        mark(target, action_label(base, op.params));
        for (std::size_t i = 0; i + 1 < op.qubits.size(); ++i) mark(op.qubits[i], "*");
    }
    for (int q : op.controls) mark(q, "*");
    const std::uint32_t bar = tokens.id("|");
    for (int q = lo; q < hi; ++q) {
        col.gap[static_cast<std::size_t>(q)] = bar;
        if (q > lo && col.wire[static_cast<std::size_t>(q)] == Tokens::kBlank)
            col.wire[static_cast<std::size_t>(q)] = bar;
    }
}

int op_span_low(const Op& op) {
    int lo = op.max_qubit();
    for (int q : op.qubits) lo = std::min(lo, q);
    for (int q : op.controls) lo = std::min(lo, q);
    return lo;
}

}  // namespace

std::string draw(const Circuit& c, int nqubits) {
    const int n = std::max(nqubits, c.max_qubit() + 1);
    if (n <= 0) return "";
    // A handle can be as large as 2^30: refuse a drawing nobody could read before its
    // wires x columns table exhausts memory.
    constexpr std::size_t kMaxCells = std::size_t{1} << 22;
    auto too_large = [n](std::size_t ncols) {
        return ValueError("circuit is too large to draw: " + std::to_string(n) + " wires x " +
                          std::to_string(ncols) + " columns");
    };
    if (static_cast<std::size_t>(n) > kMaxCells) throw too_large(0);

    // Greedy packing: an operation goes into the first column after every column that
    // already uses a wire of its span (the span includes the wires its connector crosses).
    constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
    std::vector<std::size_t> column_of;
    column_of.reserve(c.ops.size());
    std::size_t ncols = 0;
    std::vector<std::size_t> next(static_cast<std::size_t>(n), 0);
    // Every pass over the operations or the columns goes in polled pieces: a drawing of
    // millions of cells takes most of a second.
    in_polled_pieces(c.ops.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j) {
            const Op& op = c.ops[j];
            if (op.qubits.empty() && op.controls.empty()) {
                column_of.push_back(kSkip);
                continue;
            }
            const int lo = op_span_low(op), hi = op.max_qubit();
            std::size_t at = 0;
            for (int q = lo; q <= hi; ++q) at = std::max(at, next[static_cast<std::size_t>(q)]);
            column_of.push_back(at);
            ncols = std::max(ncols, at + 1);
            if (static_cast<std::size_t>(n) * ncols > kMaxCells) throw too_large(ncols);
            for (int q = lo; q <= hi; ++q) next[static_cast<std::size_t>(q)] = at + 1;
        }
    });
    const std::size_t cells = ncols * static_cast<std::size_t>(n);
    Tokens tokens;
    std::vector<std::uint32_t> wires = filled_in_pieces<std::uint32_t>(cells, Tokens::kBlank);
    std::vector<std::uint32_t> gaps = filled_in_pieces<std::uint32_t>(cells, Tokens::kBlank);
    auto column = [&](std::size_t k) {
        return Column{wires.data() + k * static_cast<std::size_t>(n), gaps.data() + k * static_cast<std::size_t>(n)};
    };
    in_polled_pieces(c.ops.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j)
            if (column_of[j] != kSkip) place(c.ops[j], column(column_of[j]), tokens);
    });

    std::vector<std::string> names(static_cast<std::size_t>(n));
    std::size_t name_width = 0;
    for (int q = 0; q < n; ++q) {
        names[static_cast<std::size_t>(q)] = "q_" + std::to_string(q) + ": ";
        name_width = std::max(name_width, names[static_cast<std::size_t>(q)].size());
    }
    std::vector<std::size_t> widths(ncols, 1);
    in_polled_pieces(cells, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            std::size_t& w = widths[i / static_cast<std::size_t>(n)];
            w = std::max(w, tokens.text(wires[i]).size());
        }
    });

    std::size_t line_width = name_width + 2;
    for (std::size_t w : widths) line_width += w + 2;
    std::string out;
    out.reserve(static_cast<std::size_t>(2 * n) * (line_width + 1));
    for (int q = 0; q < n; ++q) {
        const std::size_t qi = static_cast<std::size_t>(q);
        out += names[qi];
        out.append(name_width - names[qi].size(), ' ');
        out += "--";
        in_polled_pieces(ncols, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                append_centered(out, tokens.text(column(k).wire[qi]), widths[k], '-');
                out += "--";
            }
        });
        if (q + 1 == n) break;
        out += '\n';
        out.append(name_width + 2, ' ');
        in_polled_pieces(ncols, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                append_centered(out, tokens.text(column(k).gap[qi]), widths[k], ' ');
                out += "  ";
            }
        });
        out.erase(out.find_last_not_of(' ') + 1);
        out += '\n';
    }
    return out;
}

}  // namespace vx

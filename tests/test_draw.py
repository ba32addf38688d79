"""Text drawing of circuits and programs: structure, not exact art."""
import pytest

from veltrix3.core import (
    BARRIER, CNOT, CR, H, QCircuit, QProg, RX, SWAP, TOFFOLI, U3, X, draw_qprog, measure,
)


def circuit_of(*items):
    c = QCircuit()
    for x in items:
        c << x
    return c


def wires(text):
    """The wire lines of a drawing, keyed by qubit."""
    lines = text.split("\n")
    return {int(line.split(":")[0][2:]): line for line in lines[::2]}


def centre(line, label):
    i = line.index(label)
    return i + len(label) // 2


@pytest.mark.parametrize("n", [1, 3, 11])
def test_one_wire_per_qubit_named_and_aligned(n):
    text = str(circuit_of(H(n - 1)))
    lines = text.split("\n")
    assert len(lines) == 2 * n - 1
    assert [line.split(":")[0] for line in lines[::2]] == [f"q_{q}" for q in range(n)]
    assert len({line.index("--") for line in lines[::2]}) == 1  # wires start in one column


def test_labels_angles_controls_and_measurements():
    prog = QProg(4)
    prog << H(0) << RX(1, 0.5) << U3(2, 0.1, 0.2, -0.3) << CNOT(0, 3) << measure([1, 3], [1, 3])
    w = wires(draw_qprog(prog))
    assert "H" in w[0] and "RX(0.500)" in w[1] and "U3(0.100,0.200,-0.300)" in w[2]
    assert "*" in w[0] and "X" in w[3]
    assert "M(c1)" in w[1] and "M(c3)" in w[3]


def test_controls_are_connected_to_the_target():
    text = str(circuit_of(RX(1, 0.25).control([0, 3])))
    lines = text.split("\n")
    col = centre(lines[2], "RX(0.250)")
    assert lines[0][col] == "*" and lines[6][col] == "*"
    assert lines[4][col] == "|"  # the connector crosses q_2
    assert all(lines[r][col] == "|" for r in (1, 3, 5))


def test_columns_pack_disjoint_gates_and_order_overlapping_ones():
    w = wires(str(circuit_of(H(0), H(1), X(0), TOFFOLI(0, 2, 3), H(1), CR(1, 2, 1.0))))
    assert w[0].index("H") == w[1].index("H")  # independent gates share a column
    assert w[0].index("X") > w[0].index("H")
    # H(1) comes after the Toffoli whose connector crosses q_1, and CR after both.
    toffoli = centre(w[3], "X")
    assert w[1][toffoli] == "|"
    second_h = w[1].index("H", w[1].index("H") + 1)
    assert second_h > toffoli
    assert centre(w[2], "U1(1.000)") > second_h


def test_swap_barrier_and_determinism():
    c = circuit_of(SWAP(0, 2), BARRIER([0, 1]), H(2))
    text = str(c)
    w = wires(text)
    assert w[0].count("x") == 1 and w[2].count("x") == 1 and "||" in w[0] and "||" in w[1]
    assert text == str(c) == draw_qprog(c)


def test_draw_prints_nothing_and_empty_drawings(capsys):
    assert draw_qprog(QCircuit()) == ""
    assert wires(draw_qprog(QProg(2))) == {0: "q_0: --", 1: "q_1: --"}
    assert capsys.readouterr().out == ""

// Guards of the binding layer against careless or hostile callers: results refused before
// the work when they could not be held, and the signal checks of long loops. Included by
// bind/common.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <sstream>
#include <string>

#include "core/circuit.hpp"
#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vxb {

namespace nb = nanobind;

// Bytes a result of `count` Python objects of about `bytes_each` bytes each could take
// (lists, dicts, strings with their headers); MemoryError, naming `what`, when they could not
// be held in the memory available now. Called before the work that makes them.
inline void check_result_fits(double count, double bytes_each, const std::string& what) {
    const double need = count * bytes_each;
    if (need < double(1 << 26)) return;  // 64 MiB: not worth reading the memory figures for
    const double avail = static_cast<double>(vx::available_memory());
    if (need <= avail) return;
    std::ostringstream msg;
    msg << std::fixed;
    msg.precision(1);
    msg << what << " would need about " << need / (1 << 30) << " GiB, but only " << avail / (1 << 30)
        << " GiB of memory is available";
    throw vx::MemoryError(msg.str());
}

// Runs Python's signal handlers (the main thread only); their exception (KeyboardInterrupt
// for Ctrl-C) is raised here. For loops of the binding layer, which hold the GIL.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// The check that vx::poll_interrupt() asks. A thread holding the GIL asks Python directly;
// a Python thread that released it (long work runs so) takes it back for the question; a
// thread Python does not know (a worker of ours) has no signals to see. A handler's
// exception stays pending on the thread and is raised when vx::Interrupted reaches Python.
inline bool python_signal_pending() {
    if (PyGILState_Check()) return PyErr_CheckSignals() != 0;
    if (!PyGILState_GetThisThreadState()) return false;
    nb::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

// A use in progress of a value that Python code run meanwhile (a signal handler polled by a
// long run, a finaliser run by an allocation) must not change under it, counted in `uses` for
// the guard's life. Whatever changes the value calls refuse_in_use first.
class InUse {
public:
    explicit InUse(int& uses) : uses_(uses) { ++uses_; }
    ~InUse() { --uses_; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    int& uses_;
};

// The refusal of refuse_in_use, out of line: its message is built only when it is raised.
[[noreturn, gnu::cold, gnu::noinline]] inline void refuse_use(const char* what, const char* doing) {
    throw nb::buffer_error((std::string("cannot change a ") + what + " while it is being " + doing).c_str());
}

// BufferError, as a bytearray refuses resizing while exported, while `uses` are in progress:
// "cannot change a <what> while it is being <doing>". Every append asks, so when nothing is
// in use it costs a counter read.
inline void refuse_in_use(int uses, const char* what, const char* doing) {
    if (uses > 0) [[unlikely]] refuse_use(what, doing);
}

// refuse_in_use for a circuit read in place (by its run, or by a walk over its operations
// that makes Python objects), `what` naming its owner.
inline void check_unread(const vx::Circuit& c, const char* what) { refuse_in_use(c.readers.n, what, "run or read"); }

}  // namespace vxb

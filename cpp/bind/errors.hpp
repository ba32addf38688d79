// C++ exceptions -> Python exceptions, for every extension module. nanobind maps the std
// types itself (std::invalid_argument -> ValueError, std::out_of_range -> IndexError,
// std::bad_alloc -> MemoryError); the core's own types are added here. Included by
// bind/common.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "bind/guards.hpp"
#include "core/circuit.hpp"
#include "core/interrupt.hpp"

namespace vxb {

namespace nb = nanobind;

// Sets the Python error for one of the core's own exception types: vx::MemoryError ->
// MemoryError, vx::ZeroDivisionError -> ZeroDivisionError, an interrupted loop
// (vx::Interrupted) -> the exception its signal handler raised (KeyboardInterrupt when none is
// pending). Rethrows anything else.
inline void set_core_error(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const vx::MemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const vx::ZeroDivisionError& e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const vx::Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

// Translates the core's exceptions (set_core_error) and lets the core's long loops poll for
// signals.
inline void register_translators() {
    vx::set_interrupt_check(&python_signal_pending);
    nb::register_exception_translator([](const std::exception_ptr& p, void*) { set_core_error(p); });
}

// The Python error for a standard exception (or an unknown one) being handled.
inline void restore_std_error() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {  // nb::cast_error
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Sets the Python error for the exception being handled: for raw C-API slots (which nanobind's
// translators do not reach). Use inside a catch (...) block, then return the slot's error value.
inline void restore_error() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (...) {
        try {
            set_core_error(std::current_exception());
            return;
        } catch (...) {
        }
        restore_std_error();
    }
}

}  // namespace vxb

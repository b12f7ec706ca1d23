// The opening every method binding shares, written once: parameter matching,
// the receiver check, the method's access to the engine and the boundary
// where C++ exceptions become Python ones. A binding supplies only its body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "args.h"
#include "errors.h"
#include "kivo_type.h"

namespace kivo::python {

enum class Access { Shared, Exclusive };

// Runs body(engine) for the instance `self` under `access`, in this order:
// the receiver check (TypeError "'{}' object cannot be converted to
// 'Kivo'"), then the access (RuntimeError "Already borrowed" / "Already
// mutably borrowed"), then the body. A C++ exception from any of them
// becomes MemoryError or RuntimeError (raise_from_cpp_exception).
template <Access access, class Body>
PyObject* with_engine(PyObject* self, Body&& body) {
    try {
        PyKivo* kivo = as_kivo(self);
        if (kivo == nullptr) return nullptr;
        if constexpr (access == Access::Shared) {
            SharedAccess guard(kivo);
            if (!guard.ok()) return nullptr;
            return body(engine_of(kivo));
        } else {
            ExclusiveAccess guard(kivo);
            if (!guard.ok()) return nullptr;
            return body(engine_of(kivo));
        }
    } catch (...) {
        return raise_from_cpp_exception();
    }
}

// A METH_FASTCALL | METH_KEYWORDS method: matches the arguments to
// `signature` first (its TypeErrors come before the receiver check), then
// as with_engine with body(engine, a), where a[i] is the argument of
// parameter i or NULL when it was not passed.
template <Access access, std::size_t N, class Body>
PyObject* with_arguments(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Body&& body) {
    static_assert(N <= kMaxParams);
    PyObject* a[N];
    try {
        if (!match_fastcall(signature, args, nargs, kwnames, a)) return nullptr;
    } catch (...) {
        return raise_from_cpp_exception();
    }
    return with_engine<access>(self, [&](engine::Kivo& engine) { return body(engine, a); });
}

}  // namespace kivo::python

// Bindings that turn an index into the bytes of its file and back: to_bytes,
// from_bytes and __reduce__ (pickling). Each method's parameters, docstring,
// function and table entry stand together in bytes.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kivo::python {

extern const PyMethodDef kToBytesMethod;
extern const PyMethodDef kFromBytesMethod;
extern const PyMethodDef kReduceMethod;

}  // namespace kivo::python

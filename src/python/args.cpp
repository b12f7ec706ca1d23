// Parameter matching and scalar conversion of method arguments.
#include "args.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include "errors.h"
#include "pyref.h"

namespace kivo::python {

namespace {

// True only for a str key whose UTF-8 text equals name exactly; non-str keys match nothing.
bool name_equals(PyObject* key, const char* name) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        PyErr_Clear();  // a key that cannot be UTF-8 names no parameter
        return false;
    }
    return std::string_view(text, static_cast<std::size_t>(size)) == name;
}

// Text of str(key) for an error message. It falls back to "?" if str() or its encoding fails, and
// clears that error so the TypeError about the keyword is the one raised.
std::string key_text(PyObject* key) {
    PyRef s = PyRef::steal(PyObject_Str(key));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(text, static_cast<std::size_t>(size));
}

// Builds Python's own wording; for example, with 1 required, at most 2 allowed and 3 given, it
// reads "takes from 1 to 2 positional arguments but 3 were given". It always returns false so
// callers can return it directly.
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    std::string message = signature.display;
    const int most = signature.max_positional();
    if (signature.required == most) {
        message += " takes " + std::to_string(most) + " positional arguments but ";
    } else {
        message += " takes from " + std::to_string(signature.required) + " to " + std::to_string(most) +
                   " positional arguments but ";
    }
    message += std::to_string(given) + " " + verb + " given";
    raise_message(PyExc_TypeError, message);
    return false;
}

// Keyword `key` with value `value`: unknown name, then duplicate.
bool place_keyword(const Signature& signature, PyObject* key, PyObject* value, PyObject** out) {
    // Linear search over the parameter names; the first matching name wins.
    for (int i = 0; i < signature.count; ++i) {
        if (!name_equals(key, signature.names[i])) continue;
        // A slot that is already filled, by a positional argument or an earlier keyword, makes
        // this a duplicate.
        if (out[i] != nullptr) {
            raise_message(PyExc_TypeError, std::string(signature.display) + " got multiple values for argument '" +
                                               signature.names[i] + "'");
            return false;
        }
        out[i] = value;
        return true;
    }
    // Reached only when no parameter name matched.
    raise_message(PyExc_TypeError,
                  std::string(signature.display) + " got an unexpected keyword argument '" + key_text(key) + "'");
    return false;
}

// Only the first signature.required slots are checked; optional slots left null mean the argument
// is absent.
bool check_required(const Signature& signature, PyObject** out) {
    // Holds at most kMaxParams names, so required must not exceed kMaxParams.
    std::string names[kMaxParams];
    int missing = 0;
    for (int i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) {
            std::string& quoted = names[missing++];
            quoted.append(1, '\'').append(signature.names[i]).append(1, '\'');
        }
    }
    if (missing == 0) return true;
    std::string list;
    // Joins names as Python does: one name alone, two with " and ", three or more with commas and
    // ", and " before the last, as in 'a', 'b', and 'c'.
    for (int i = 0; i < missing; ++i) {
        if (i > 0) {
            if (missing == 2) {
                list += " and ";
            } else {
                list += i == missing - 1 ? ", and " : ", ";
            }
        }
        list += names[i];
    }
    // For example: f() missing 2 required positional arguments: 'a' and 'b'.
    raise_message(PyExc_TypeError, std::string(signature.display) + " missing " + std::to_string(missing) +
                                       " required positional argument" + (missing == 1 ? "" : "s") + ": " +
                                       list);
    return false;
}

}  // namespace

// Vectorcall form: the keyword values follow the nargs positional ones in args, in kwnames order.
bool match_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    // Every slot starts null, so absent parameters stay null and duplicates can be detected.
    for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
    if (nargs > signature.max_positional()) return too_many_positional(signature, nargs);
    // Positional arguments fill their slots first, so a keyword that names one of them then counts
    // as a duplicate.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!place_keyword(signature, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out)) return false;
        }
    }
    return check_required(signature, out);
}

// The tuple-and-dict form of the same matching; kwargs may be null.
bool match_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > signature.max_positional()) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Dict order is the order the keywords were given in.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(signature, key, value, out)) return false;
        }
    }
    return check_required(signature, out);
}

void prefix_argument_error(const char* name) {
    // Nothing to rewrite when no error is set.
    if (!PyErr_Occurred()) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalized so that value is an exception instance whose exact type can be tested.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef old_type = PyRef::steal(type);
    PyRef old_value = PyRef::steal(value);
    PyRef old_tb = PyRef::steal(traceback);
    // Exactly TypeError: subclasses and other types pass unchanged.
    if (!old_value || Py_TYPE(old_value.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_Restore(old_type.release(), old_value.release(), old_tb.release());
        return;
    }
    PyRef text = PyRef::steal(PyObject_Str(old_value.get()));
    if (!text) return;  // str() of the error failed; that error is set instead
    // For example, an original TypeError "expected int" becomes "argument 'k': expected int".
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    // A new TypeError instance carrying the prefixed message.
    PyRef remapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!remapped) return;
    PyObject* cause = PyException_GetCause(old_value.get());  // new reference or NULL
    if (cause != nullptr) PyException_SetCause(remapped.get(), cause);  // steals cause
    // This replaces the pending error; the original was released along with the PyRefs.
    PyErr_SetObject(PyExc_TypeError, remapped.get());
}

bool to_u64(PyObject* obj, const char* name, uint64_t& out) {
    // PyNumber_Index accepts int and objects with __index__; a float raises TypeError, which then
    // gets the argument prefix.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        prefix_argument_error(name);
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also a valid result, so only -1 with an error set means failure; negative ints end up
    // here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_argument_error(name);  // OverflowError: passes unchanged
        return false;
    }
    out = static_cast<uint64_t>(value);
    return true;
}

bool to_rescore_factor(PyObject* obj, const char* name, uint64_t& out) {
    if (!to_u64(obj, name, out)) return false;
    // 0 passes to_u64 but is refused here with ValueError.
    if (out == 0) {
        PyErr_SetString(PyExc_ValueError,
                        (std::string("argument '") + name + "': the rescoring factor must be at least 1").c_str());
        return false;
    }
    return true;
}

bool to_optional_rescore_factor(PyObject* obj, std::optional<uint64_t>& out) {
    out.reset();
    // Absent or None means no factor, and out is left empty.
    if (obj == nullptr || obj == Py_None) return true;
    uint64_t value = 0;
    if (!to_rescore_factor(obj, "rescore_factor", value)) return false;
    out = value;
    return true;
}

bool to_bit_width(PyObject* obj, const char* name, uint8_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        prefix_argument_error(name);
        return false;
    }
    // Taken as a signed 64-bit value first: beyond that range the
    // interpreter's OverflowError stands, inside it a value outside 0..255
    // gets the narrowing message.
    const long long value = PyLong_AsLongLong(index.get());
    // The same -1 sentinel test as in to_u64.
    if (value == -1 && PyErr_Occurred()) {
        prefix_argument_error(name);
        return false;
    }
    // For example, 256 or -1 raise OverflowError with this message and no argument prefix.
    if (value < 0 || value > 255) {
        raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

bool to_f64(PyObject* obj, const char* name, double& out) {
    // Exact floats are read directly; subclasses and other types go through PyFloat_AsDouble,
    // which uses __float__ or __index__.
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    // -1.0 with an error set means failure; a TypeError gets the argument prefix.
    if (value == -1.0 && PyErr_Occurred()) {
        prefix_argument_error(name);
        return false;
    }
    out = value;
    return true;
}

float double_to_float(double d) {
    // Casting a finite double beyond float's range with static_cast is undefined in C++, so such
    // values are rounded here; NaN, infinities and in-range values take the plain cast.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        // Beyond FLT_MAX by half an ulp (2^103) or more rounds to infinity
        // (the tie goes to infinity: FLT_MAX has an odd significand).
        const double halfway = static_cast<double>(FLT_MAX) + 0x1p103;
        // For example, FLT_MAX + 2^102 is below halfway and gives FLT_MAX, while FLT_MAX + 2^103
        // gives infinity.
        const float magnitude = std::fabs(d) >= halfway ? HUGE_VALF : FLT_MAX;
        return d < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(d);
}

std::string type_qualname(PyObject* obj) {
    // The name is looked up on the type, so a class nested in another gives its dotted qualified
    // name.
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
        if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    }
    // Any lookup or encoding error is cleared, and the type's tp_name is used instead.
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
}

std::string object_message(PyObject* obj, const char* tail) {
    std::string message;
    // For example: 'int' object cannot be converted to 'PyString'.
    message.append(1, '\'').append(type_qualname(obj)).append("' object ").append(tail);
    return message;
}

bool to_utf8(PyObject* obj, const char* name, std::string& out) {
    // Only str is accepted; bytes and every other type raise a TypeError, which then gets the
    // argument prefix.
    if (!PyUnicode_Check(obj)) {
        raise_message(PyExc_TypeError, object_message(obj, "cannot be converted to 'PyString'"));
        prefix_argument_error(name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) {
        prefix_argument_error(name);  // UnicodeEncodeError: passes unchanged
        return false;
    }
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool to_path(PyObject* obj, const char* name, std::string& out) {
    // str and bytes go straight to to_utf8, which converts str and refuses bytes.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return to_utf8(obj, name, out);
    // os.PathLike is any type with __fspath__ (looked up on the type, as
    // os.fspath does); without it the object is refused as a non-string.
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__"));
    if (!method) {
        // An error other than AttributeError propagates as raised, without a prefix.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return to_utf8(obj, name, out);
    }
    // PyOS_FSPath calls __fspath__ and returns its str or bytes result.
    PyRef fspath = PyRef::steal(PyOS_FSPath(obj));
    if (!fspath) {
        prefix_argument_error(name);  // __fspath__ raised or gave neither str nor bytes
        return false;
    }
    // Byte paths are not taken: the message names the object passed.
    if (!PyUnicode_Check(fspath.get())) return to_utf8(obj, name, out);
    // A str returned by __fspath__ is converted as the path.
    return to_utf8(fspath.get(), name, out);
}

}  // namespace kivo::python

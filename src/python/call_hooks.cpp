// CallHooks: Ctrl-C and progress for long engine calls, with or without the
// interpreter lock.
#include "call_hooks.h"

#include <algorithm>
#include <string>

#include "args.h"
#include "errors.h"
#include "signals.h"

namespace kivo::python {

namespace {

// More threads than this buy nothing on any machine this runs on.
constexpr uint64_t kMaxThreads = 256;

// Takes the interpreter lock for a moment when the call released it.
class Relock {
public:
    explicit Relock(PyThreadState*& saved) : saved_(saved) {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    ~Relock() {
        if (saved_ != nullptr) saved_ = PyEval_SaveThread();
    }
    Relock(const Relock&) = delete;
    Relock& operator=(const Relock&) = delete;

private:
    PyThreadState*& saved_;
};

}  // namespace

bool to_threads(PyObject* obj, unsigned& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        prefix_argument_error("threads");
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        const std::string got = overflow < 0 ? "a negative number" : std::to_string(value);
        raise_message(PyExc_ValueError, "argument 'threads': must be 0 (every core) or a positive count, got " + got);
        return false;
    }
    const uint64_t wanted = overflow > 0 ? kMaxThreads : static_cast<uint64_t>(value);
    out = static_cast<unsigned>(std::min(wanted, kMaxThreads));
    return true;
}

CallHooks::CallHooks() : signals_(signal_interrupt_check()) {}

bool CallHooks::set_progress(PyObject* progress, const char* label) {
    if (progress == nullptr || progress == Py_None || progress == Py_False) return true;
    if (progress == Py_True) {
        // The default reporter lives in the package (kivo._progress).
        PyRef module = PyRef::steal(PyImport_ImportModule("kivo._progress"));
        if (!module) return false;
        progress_ = PyRef::steal(PyObject_CallMethod(module.get(), "Reporter", "s", label));
        return static_cast<bool>(progress_);
    }
    if (!PyCallable_Check(progress)) {
        raise_message(PyExc_TypeError,
                      std::string("argument 'progress': expected None, a bool or a callable taking (done, total), "
                                  "got '") +
                          Py_TYPE(progress)->tp_name + "'");
        return false;
    }
    progress_ = PyRef::borrow(progress);
    return true;
}

InterruptCheck CallHooks::interrupt() { return {&CallHooks::poll, this}; }

ProgressReport CallHooks::progress() {
    if (!progress_) return {};
    return {&CallHooks::report, this};
}

bool CallHooks::poll(void* context) {
    auto* self = static_cast<CallHooks*>(context);
    if (self->failed_) return true;
    Relock lock(self->saved_);
    if (self->signals_.requested()) self->failed_ = true;
    return self->failed_;
}

void CallHooks::report(void* context, uint64_t done, uint64_t total) {
    auto* self = static_cast<CallHooks*>(context);
    if (self->failed_) return;
    Relock lock(self->saved_);
    PyRef result = PyRef::steal(PyObject_CallFunction(self->progress_.get(), "KK",
                                                      static_cast<unsigned long long>(done),
                                                      static_cast<unsigned long long>(total)));
    // An exception from the callback stops the call at its next check and
    // reaches the caller.
    if (!result) self->failed_ = true;
}

}  // namespace kivo::python

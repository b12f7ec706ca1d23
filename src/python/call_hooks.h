// What a long engine call shares with Python while it runs: the Ctrl-C
// check, the caller's progress callback, the `threads=` argument, and the
// release of the interpreter lock around the engine's work.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "interrupt.h"
#include "pyref.h"

namespace kivo::python {

// `threads` as given: an int >= 0 (0: every core; capped at 256). False with
// ValueError "argument 'threads': must be 0 (every core) or a positive
// count, got {}" or a conversion error set.
bool to_threads(PyObject* obj, unsigned& out);

class CallHooks {
public:
    CallHooks();
    CallHooks(const CallHooks&) = delete;
    CallHooks& operator=(const CallHooks&) = delete;

    // `progress` as given: None or False (quiet), True (a bar on a terminal,
    // periodic lines otherwise, on sys.stderr, labelled `label`), or a
    // callable taking (done, total). False with TypeError set otherwise.
    bool set_progress(PyObject* progress, const char* label);

    // Both ask Python with the interpreter lock taken back when the call
    // released it. Once Ctrl-C or the progress callback raised, the check
    // answers true at once and the exception stays pending.
    InterruptCheck interrupt();
    ProgressReport progress();

    // fn() with the interpreter lock released when `unlocked`.
    template <class F>
    auto run(bool unlocked, F&& fn) -> decltype(fn()) {
        if (!unlocked) return fn();
        saved_ = PyEval_SaveThread();
        try {
            auto result = fn();
            relock();
            return result;
        } catch (...) {
            relock();
            throw;
        }
    }

private:
    void relock() {
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
    }
    static bool poll(void* context);
    static void report(void* context, uint64_t done, uint64_t total);

    PyThreadState* saved_ = nullptr;  // while the lock is released
    InterruptCheck signals_;
    PyRef progress_;
    bool failed_ = false;
};

}  // namespace kivo::python

// InterruptCheck: how a long core operation learns that its caller wants it
// to stop (Ctrl-C in Python), without the core knowing who asks.
#pragma once

#include <cstdint>

namespace kivo {

// Polled at safe points of long operations (every few ms of work); true stops the
// operation, which then returns KivoError of kind Interrupted and leaves the index unchanged.
struct InterruptCheck {
    bool (*poll)(void* context) = nullptr;
    void* context = nullptr;
    bool requested() const { return poll != nullptr && poll(context); }
};

// Told how far a long insertion has come (vectors done of the total), from
// the calling thread, between steps of work.
struct ProgressReport {
    void (*report)(void* context, uint64_t done, uint64_t total) = nullptr;
    void* context = nullptr;
    void operator()(uint64_t done, uint64_t total) const {
        if (report != nullptr) report(context, done, total);
    }
};

}  // namespace kivo

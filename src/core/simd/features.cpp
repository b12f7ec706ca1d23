// Processor-feature detection and the process-wide feature word.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simd/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KIVO_SIMD_X86 1
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#define KIVO_SIMD_ARM64_LINUX 1
#endif

namespace kivo::simd {

namespace {

// Marks the cached word as filled, so that "no features" (0) is cached too.
constexpr uint32_t kDetected = 1u << 31;

std::atomic<uint32_t> g_features{0};

#ifdef KIVO_SIMD_X86
// XGETBV(0) without requiring -mxsave for the whole translation unit.
uint64_t read_xcr0() {
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

}  // namespace

uint32_t detect_features() {
    uint32_t word = 0;
#ifdef KIVO_SIMD_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return 0;
    const unsigned max_leaf = eax;
    if (max_leaf < 1) return 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    const bool osxsave = (ecx >> 27) & 1u;
    const bool avx = (ecx >> 28) & 1u;
    const bool fma = (ecx >> 12) & 1u;
    // Without OSXSAVE the OS manages no extended state and XGETBV would fault.
    if (!osxsave || !avx) return 0;
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6u) == 0x6u;           // SSE and AVX (upper YMM) state
    const bool zmm_state = ymm_state && (xcr0 & 0xE0u) == 0xE0u;  // opmask, ZMM_Hi256, Hi16_ZMM
    if (!ymm_state) return 0;
    if (fma) word |= kFma;
    if (max_leaf >= 7) {
        __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
        if ((ebx >> 5) & 1u) word |= kAvx2;
        if (zmm_state) {
            if ((ebx >> 16) & 1u) word |= kAvx512F;
            if ((ebx >> 30) & 1u) word |= kAvx512Bw;
            if ((ebx >> 31) & 1u) word |= kAvx512Vl;
            if ((ecx >> 11) & 1u) word |= kAvx512Vnni;
        }
    }
#elif defined(KIVO_SIMD_ARM64_LINUX)
    // Bit numbers of the Linux arm64 ABI (asm/hwcap.h): HWCAP_ASIMD 1,
    // HWCAP_ASIMDDP 20, HWCAP_SVE 22; HWCAP2_I8MM 13.
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long hwcap2 = getauxval(AT_HWCAP2);
    if ((hwcap >> 1) & 1u) word |= kNeon;
    if ((hwcap >> 20) & 1u) word |= kDotprod;
    if ((hwcap >> 22) & 1u) word |= kSve;
    if ((hwcap2 >> 13) & 1u) word |= kI8mm;
#endif
    return word;
}

uint32_t limit_features(uint32_t word, const char* isa) {
    if (isa == nullptr) return word;
    struct Limit {
        const char* name;
        uint32_t keep;
    };
    static constexpr Limit kLimits[] = {
        {"portable", 0},
        {"avx2", kAvx2 | kFma},
        {"avx512", kAvx2 | kFma | kAvx512F | kAvx512Bw},
        {"avx512vnni", kAvx2 | kFma | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni},
        {"neon", kNeon},
        {"neondot", kNeon | kDotprod},
    };
    for (const Limit& l : kLimits) {
        if (std::strcmp(isa, l.name) == 0) return word & l.keep;
    }
    return word;
}

uint32_t features() {
    uint32_t word = g_features.load(std::memory_order_relaxed);
    if ((word & kDetected) == 0) {
        // Two threads racing here detect the same value; either store wins.
        word = limit_features(detect_features(), std::getenv("KIVO_SIMD")) | kDetected;
        g_features.store(word, std::memory_order_relaxed);
    }
    return word & ~kDetected;
}

}  // namespace kivo::simd

// Rhdh: PCG-XSH-RR key expansion, the ChaCha20 keystream that draws the signs,
// and the sign pass + Sylvester-order fast Walsh-Hadamard transform.
#include "quantize/rotation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "config.h"

namespace kivo::quantize {

namespace {

constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;   // 0x5851F42D4C957F2D
constexpr uint64_t kPcgIncrement = 11634580027462260723ULL;  // 0xA17654E46FBE17F3

// "expand 32-byte k" as four little-endian words.
constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

// Four lanes in the compiler's vector extension: one SSE2 or NEON register on
// the baseline of x86-64 and aarch64, plain scalar code elsewhere.
typedef uint32_t Words4 __attribute__((vector_size(16)));
typedef float Floats4 __attribute__((vector_size(16)));

template <int N>
inline Words4 rotl_lanes(Words4 v) {
    return (v << N) | (v >> (32 - N));
}

inline void quarter_round4(Words4& a, Words4& b, Words4& c, Words4& d) {
    a += b; d ^= a; d = rotl_lanes<16>(d);
    c += d; b ^= c; b = rotl_lanes<12>(b);
    a += b; d ^= a; d = rotl_lanes<8>(d);
    c += d; b ^= c; b = rotl_lanes<7>(b);
}

inline Words4 splat(uint32_t w) { return Words4{w, w, w, w}; }

// Four consecutive blocks (counters base .. base + 3) at once, one block per
// lane; out[16 * k + w] is word w of block base + k, i.e. stream order.
void chacha20_blocks4(const std::array<uint32_t, 8>& key, uint64_t base, uint32_t out[64]) {
    Words4 in[16];
    for (int i = 0; i < 4; ++i) in[i] = splat(kSigma[i]);
    for (int i = 0; i < 8; ++i) in[4 + i] = splat(key[i]);
    const uint64_t c0 = base, c1 = base + 1, c2 = base + 2, c3 = base + 3;
    in[12] = Words4{static_cast<uint32_t>(c0), static_cast<uint32_t>(c1), static_cast<uint32_t>(c2),
                    static_cast<uint32_t>(c3)};
    in[13] = Words4{static_cast<uint32_t>(c0 >> 32), static_cast<uint32_t>(c1 >> 32),
                    static_cast<uint32_t>(c2 >> 32), static_cast<uint32_t>(c3 >> 32)};
    in[14] = Words4{};
    in[15] = Words4{};

    Words4 x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int round = 0; round < 10; ++round) {
        quarter_round4(x[0], x[4], x[8], x[12]);
        quarter_round4(x[1], x[5], x[9], x[13]);
        quarter_round4(x[2], x[6], x[10], x[14]);
        quarter_round4(x[3], x[7], x[11], x[15]);
        quarter_round4(x[0], x[5], x[10], x[15]);
        quarter_round4(x[1], x[6], x[11], x[12]);
        quarter_round4(x[2], x[7], x[8], x[13]);
        quarter_round4(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) {
        const Words4 sum = x[w] + in[w];
        for (int k = 0; k < 4; ++k) out[16 * k + w] = sum[k];
    }
}

// One keystream word per sign; bit 0 set means -1. Words past n in the last
// group of blocks are discarded.
std::vector<int8_t> draw_signs(uint64_t seed, std::size_t n) {
    std::vector<int8_t> signs(n);
    const auto key = expand_key(seed);
    uint32_t words[64];
    uint64_t counter = 0;
    for (std::size_t j = 0; j < n; j += 64, counter += 4) {
        chacha20_blocks4(key, counter, words);
        const std::size_t take = std::min<std::size_t>(64, n - j);
        for (std::size_t t = 0; t < take; ++t) signs[j + t] = (words[t] & 1u) ? int8_t{-1} : int8_t{1};
    }
    return signs;
}

// The butterflies. Each output must come from the same float32 additions and
// subtractions, on the same operands, as the plain loop
//   for h = 1, 2, 4, ...: y[i], y[i+h] = y[i] + y[i+h], y[i] - y[i+h]
// Passes below only regroup independent butterflies (two stages per pass,
// cache-sized blocks first), which leaves every value bit for bit unchanged.

void butterflies_scalar(float* y, std::size_t n) {
    for (std::size_t h = 1; h < n; h *= 2) {
        for (std::size_t b = 0; b < n; b += 2 * h) {
            for (std::size_t i = b; i < b + h; ++i) {
                const float u = y[i];
                const float v = y[i + h];
                y[i] = u + v;
                y[i + h] = u - v;
            }
        }
    }
}

inline Floats4 load4(const float* p) {
    Floats4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Floats4 v) { __builtin_memcpy(p, &v, sizeof v); }

// Stages h = 1 and h = 2 inside every group of four values.
void stages_1_2(float* y, std::size_t len) {
    for (std::size_t i = 0; i < len; i += 4) {
        const Floats4 x = load4(y + i);                              // a b c d
        const Floats4 p = __builtin_shufflevector(x, x, 0, 2, 0, 2);  // a c a c
        const Floats4 q = __builtin_shufflevector(x, x, 1, 3, 1, 3);  // b d b d
        const Floats4 s = p + q;                                     // a+b c+d . .
        const Floats4 d = p - q;                                     // . . a-b c-d
        const Floats4 t = __builtin_shufflevector(s, d, 0, 1, 6, 7);  // A C B D
        const Floats4 p2 = __builtin_shufflevector(t, t, 0, 2, 0, 2); // A B A B
        const Floats4 q2 = __builtin_shufflevector(t, t, 1, 3, 1, 3); // C D C D
        const Floats4 s2 = p2 + q2;                                  // A+C B+D . .
        const Floats4 d2 = p2 - q2;                                  // . . A-C B-D
        store4(y + i, __builtin_shufflevector(s2, d2, 0, 1, 6, 7));
    }
}

// One stage h (h >= 4) over len values.
void stage_radix2(float* y, std::size_t len, std::size_t h) {
    for (std::size_t b = 0; b < len; b += 2 * h) {
        for (std::size_t i = b; i < b + h; i += 4) {
            const Floats4 u = load4(y + i);
            const Floats4 v = load4(y + i + h);
            store4(y + i, u + v);
            store4(y + i + h, u - v);
        }
    }
}

// Stages h and 2h (h >= 4) in one pass over len values.
void stage_radix4(float* y, std::size_t len, std::size_t h) {
    for (std::size_t b = 0; b < len; b += 4 * h) {
        for (std::size_t i = b; i < b + h; i += 4) {
            const Floats4 a = load4(y + i);
            const Floats4 bb = load4(y + i + h);
            const Floats4 c = load4(y + i + 2 * h);
            const Floats4 d = load4(y + i + 3 * h);
            const Floats4 a1 = a + bb;
            const Floats4 b1 = a - bb;
            const Floats4 c1 = c + d;
            const Floats4 d1 = c - d;
            store4(y + i, a1 + c1);
            store4(y + i + h, b1 + d1);
            store4(y + i + 2 * h, a1 - c1);
            store4(y + i + 3 * h, b1 - d1);
        }
    }
}

// Stages h = first, ... while h < len, two at a time where possible.
void stages_from(float* y, std::size_t len, std::size_t first) {
    std::size_t h = first;
    for (; 4 * h <= len; h *= 4) stage_radix4(y, len, h);
    if (h < len) stage_radix2(y, len, h);
}

// 4096 floats (16 KiB) stay in the first-level cache for their inner stages.
constexpr std::size_t kBlockFloats = 4096;

void butterflies(float* y, std::size_t n) {
    if (n < 4) {
        butterflies_scalar(y, n);
        return;
    }
    const std::size_t block = std::min(n, kBlockFloats);
    for (std::size_t b = 0; b < n; b += block) {
        stages_1_2(y + b, block);
        stages_from(y + b, block, 4);
    }
    if (block < n) stages_from(y, n, block);
}

}  // namespace

std::array<uint32_t, 8> expand_key(uint64_t seed) {
    std::array<uint32_t, 8> key{};
    uint64_t s = seed;
    for (int k = 0; k < 8; ++k) {
        // The state advances before each output, the first one included.
        s = s * kPcgMultiplier + kPcgIncrement;
        const auto t = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<int>(s >> 59);
        key[k] = std::rotr(t, r);
    }
    return key;
}

std::array<uint32_t, 16> chacha20_block(const std::array<uint32_t, 16>& input) {
    std::array<uint32_t, 16> x = input;
    for (int round = 0; round < 10; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

Rhdh::Rhdh() : signs_(std::make_unique<Signs>()) {}

// A copy shares nothing with the original: it takes the signs if they are
// drawn already, and otherwise draws its own on first use (the same values).
Rhdh::Rhdh(const Rhdh& other)
    : signs_(std::make_unique<Signs>()), seed_(other.seed_), dim_(other.dim_), padded_dim_(other.padded_dim_) {
    if (other.signs_drawn()) {
        signs_->values = other.signs_->values;
        signs_->ready.store(true, std::memory_order_release);
    }
}

Rhdh& Rhdh::operator=(const Rhdh& other) {
    if (this != &other) *this = Rhdh(other);
    return *this;
}

const std::vector<int8_t>& Rhdh::drawn() const {
    Signs& s = *signs_;
    if (!s.ready.load(std::memory_order_acquire)) {
        // A lock, not std::call_once: libstdc++ runs a call_once body inside
        // the C library's pthread_once, and an allocation failure thrown
        // through that C frame aborts the process when the module carries its
        // own copy of the C++ runtime. A failure leaves the flag unset: the
        // next use retries.
        std::lock_guard lock(s.mutex);
        if (!s.ready.load(std::memory_order_relaxed)) {
            s.values = draw_signs(seed_, static_cast<std::size_t>(padded_dim_));
            s.ready.store(true, std::memory_order_release);
        }
    }
    return s.values;
}

Rhdh Rhdh::create(uint64_t dim, uint64_t seed) {
    const auto padded = vocab::padded_dim_for(dim);
    // No padded dimension, or a sign vector larger than any allocation can
    // be: the same outcome as running out of memory.
    if (!padded || *padded > static_cast<uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    Rhdh rhdh;
    rhdh.seed_ = seed;
    rhdh.dim_ = dim;
    rhdh.padded_dim_ = *padded;
    return rhdh;
}

Rhdh Rhdh::from_signs(uint64_t dim, std::vector<int8_t> signs) {
    Rhdh rhdh;
    rhdh.dim_ = dim;
    rhdh.padded_dim_ = signs.size();
    rhdh.signs_->values = std::move(signs);
    rhdh.signs_->ready.store(true, std::memory_order_release);
    return rhdh;
}

std::vector<float> Rhdh::apply(std::span<const float> x) const {
    const std::vector<int8_t>& signs = drawn();
    const std::size_t n = signs.size();
    std::vector<float> y(n);
    const std::size_t m = std::min(x.size(), n);
    // Multiplying by +-1.0 is exact; it (not a sign-bit flip) is what the
    // rotation is defined by, which matters only for NaN inputs.
    for (std::size_t i = 0; i < m; ++i) y[i] = static_cast<float>(signs[i]) * x[i];
    butterflies(y.data(), n);
    // Rounded reciprocal of the float32 square root, then one multiplication
    // per element: not a division by the root.
    const float c = 1.0f / std::sqrt(static_cast<float>(n));
    for (float& v : y) v = v * c;
    return y;
}

}  // namespace kivo::quantize

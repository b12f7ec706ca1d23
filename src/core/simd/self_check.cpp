// The kernel self-check: each supported row of every family against the
// family's portable row on a fixed pseudo-random sample.
#include "simd/self_check.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "simd/dispatch.h"
#include "simd/registry.h"

namespace kivo::simd {

namespace {

// A small fixed generator: the sample is the same in every process.
struct SampleBits {
    // The state starts from a fixed value, so each SampleBits object yields the same sequence in
    // every process; each check builds its own, so one family's sample does not depend on the
    // checks run before it.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t next() {
        // A multiply-add step that wraps modulo 2^64; the returned value is bits 33 to 63 of the
        // new state, so it is always below 2^31.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
};

// Equal means == or both NaN, whatever their payloads; +0 and -0 count as equal because == treats
// them so.
bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool agrees_with_portable(const ScoreRow& row) {
    // The reference is the row select_kernel picks for the same code width when no feature bits
    // are set.
    const ScoreRow& reference = select_kernel(row.bits, 0);
    constexpr std::size_t kBlocks = 7;
    // A mix of odd and even lengths, from a single code up to more than 1024 codes.
    constexpr std::size_t kLengths[] = {1, 3, 8, 31, 64, 100, 512, 1027};
    SampleBits bits;
    for (std::size_t len : kLengths) {
        // Bytes per code, rounded up: two 4-bit values or four 2-bit values per byte. For len 31
        // that is 16 bytes at 4 bits and 8 bytes at 2 bits.
        const std::size_t bytes = row.bits == 4 ? (len + 1) / 2 : (len + 3) / 4;
        const std::size_t stride = bytes + 3;  // codes need not be packed back to back
        std::vector<float> query(len);
        // Query values are multiples of 0.004 in [-4, 4]: integers -1000..1000 divided by 250.
        for (float& q : query) q = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 250.0f;
        std::vector<uint8_t> codes(stride * kBlocks);
        // Codes are raw random bytes, so any code value may appear in any position.
        for (uint8_t& c : codes) c = static_cast<uint8_t>(bits.next());
        std::vector<float> batch(kBlocks);
        // Scores all kBlocks codes at the given stride in one call; each result must match the
        // per-code result bit for bit below.
        row.batch(query.data(), len, codes.data(), stride, kBlocks, batch.data());
        // The same blocks gathered back to front.
        const uint8_t* reversed[kBlocks];
        // Pointer i addresses block kBlocks-1-i, so gathered[kBlocks-1-i] belongs to the block at
        // codes + i*stride, which is the pairing the comparison in the loop uses.
        for (std::size_t i = 0; i < kBlocks; ++i) reversed[i] = codes.data() + (kBlocks - 1 - i) * stride;
        std::vector<float> gathered(kBlocks);
        row.gather(query.data(), len, reversed, kBlocks, gathered.data());
        auto same = same_float;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            const uint8_t* code = codes.data() + i * stride;
            const float single = row.single(query.data(), len, code);
            const float expected = reference.single(query.data(), len, code);
            // The checked row must agree with itself exactly across its single, batched and
            // gathered forms; only the comparison with the reference allows rounding.
            if (!same(single, batch[i]) || !same(single, gathered[kBlocks - 1 - i])) return false;
            // Bound: every code value is at most 2.74 in magnitude.
            double magnitude = 0;
            // The sum of |q| times the largest code magnitude bounds the sum of absolute products,
            // and the 1e-5 relative tolerance is taken against it.
            for (float q : query) magnitude += std::fabs(static_cast<double>(q)) * 2.74;
            // Written as !(diff <= tol) so that a NaN difference fails; the added 1e-30 gives a
            // nonzero tolerance even when the magnitude is 0.
            if (!(std::fabs(static_cast<double>(single) - expected) <= 1e-5 * magnitude + 1e-30)) return false;
        }
    }
    return true;
}

// n bytes, each in 0..modulo-1; the default of 256 spans every byte value.
std::vector<uint8_t> random_bytes(SampleBits& bits, std::size_t n, uint32_t modulo = 256) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(bits.next() % modulo);
    return v;
}

// Images and tables within the limits of simd/prune.h, blocks of several
// lengths (whole and partial chunks, absent blocks), codes packed with a gap.
bool agrees_with_portable(const PruneRow& row) {
    // The reference is the row first_row gives for an empty feature word.
    const PruneRow& reference = first_row(kPruneRows, 0);
    SampleBits bits;
    constexpr std::size_t kCount = 19;
    // Pairs {bytes4, bytes2}. A zero count makes that part of the block absent, so {5, 0} and {0,
    // 7} each check one part alone.
    constexpr std::size_t kShapes[][2] = {{32, 32}, {5, 0}, {0, 7}, {70, 45}, {96, 64}};
    for (const auto& shape : kShapes) {
        const std::size_t bytes4 = shape[0], bytes2 = shape[1];
        // Whole chunks needed to cover each part, rounded up; a partial last chunk has positions
        // past the part's end.
        const std::size_t chunks4 = (bytes4 + kChunkBytes - 1) / kChunkBytes;
        const std::size_t chunks2 = (bytes2 + kChunkBytes - 1) / kChunkBytes;
        // Bytes of the 4-bit image stay in 0..127, within the limits named above; the 2-bit image
        // takes any byte.
        std::vector<uint8_t> image4 = random_bytes(bits, chunks4 * kImage4Bytes, 128);
        std::vector<uint8_t> image2 = random_bytes(bits, chunks2 * kImage2Bytes);
        // Magnitudes past each block's end are 0.
        for (std::size_t t = 0; t < chunks4; ++t) {
            for (std::size_t j = 0; j < kChunkBytes; ++j) {
                // In each 4-bit chunk, the bytes at offsets kChunkBytes and 2*kChunkBytes that
                // correspond to positions at or past bytes4 are cleared; the first kChunkBytes of
                // the chunk stay random.
                if (t * kChunkBytes + j >= bytes4) image4[t * kImage4Bytes + kChunkBytes + j] = image4[t * kImage4Bytes + 2 * kChunkBytes + j] = 0;
            }
        }
        for (std::size_t t = 0; t < chunks2; ++t) {
            for (std::size_t j = 0; j < kChunkBytes; ++j) {
                if (t * kChunkBytes + j < bytes2) continue;
                // In the 2-bit image the four slices s = 1..4 are cleared at positions past
                // bytes2, again leaving slice 0 random.
                for (std::size_t s = 1; s <= 4; ++s) image2[t * kImage2Bytes + s * kChunkBytes + j] = 0;
            }
        }
        PruneImage im;
        im.image4 = image4.data();
        im.image2 = image2.data();
        im.bytes4 = bytes4;
        im.bytes2 = bytes2;
        constexpr int8_t kT2[4] = {-3, -1, 1, 3};
        for (int c = 0; c < 16; ++c) {
            // The 4-bit table holds odd values, from -15 for c = 0 up to 15 for c = 15. The 2-bit
            // tables map the low and high bit pairs of c through kT2; for example, c = 6 gives lo
            // kT2[2] = 1 and hi kT2[1] = -1.
            im.table4[c] = static_cast<int8_t>(2 * c - 15);
            im.table2_lo[c] = kT2[c & 3];
            im.table2_hi[c] = kT2[c >> 2];
        }
        // Each code holds bytes4 and then bytes2 bytes, with 3 spare bytes before the next code.
        const std::size_t stride = bytes4 + bytes2 + 3;
        const std::vector<uint8_t> codes = random_bytes(bits, stride * kCount);
        int32_t a4[kCount], a2[kCount], b4[kCount], b2[kCount];
        row.dots(im, codes.data(), stride, kCount, a4, a2, 0);
        reference.dots(im, codes.data(), stride, kCount, b4, b2, 0);
        // Per-code integer dot results must be identical, not merely close.
        if (std::memcmp(a4, b4, sizeof a4) != 0 || std::memcmp(a2, b2, sizeof a2) != 0) return false;
        const uint8_t* reversed[kCount];
        for (std::size_t i = 0; i < kCount; ++i) reversed[i] = codes.data() + (kCount - 1 - i) * stride;
        // The gather runs in reverse, so result i is compared with reference result kCount-1-i.
        row.dots_gather(im, reversed, kCount, a4, a2);
        for (std::size_t i = 0; i < kCount; ++i) {
            if (a4[i] != b4[kCount - 1 - i] || a2[i] != b2[kCount - 1 - i]) return false;
        }
        // Three queries' signed images against the same codes.
        constexpr std::size_t kQueries = 3;
        std::vector<int8_t> signed4(kQueries * chunks4 * kSignedImage4Bytes);
        std::vector<int8_t> signed2(kQueries * chunks2 * kSignedImage2Bytes);
        // Signed image entries lie in -63..63.
        for (int8_t& v : signed4) v = static_cast<int8_t>(static_cast<int32_t>(bits.next() % 127) - 63);
        for (int8_t& v : signed2) v = static_cast<int8_t>(static_cast<int32_t>(bits.next() % 127) - 63);
        const int8_t* im4[kQueries];
        const int8_t* im2[kQueries];
        // Each query's images are separate slices of the shared buffers, holding chunks4 or
        // chunks2 images apiece.
        for (std::size_t j = 0; j < kQueries; ++j) {
            im4[j] = signed4.data() + j * chunks4 * kSignedImage4Bytes;
            im2[j] = signed2.data() + j * chunks2 * kSignedImage2Bytes;
        }
        PruneGroup g;
        g.image4 = im4;
        g.image2 = im2;
        g.nq = kQueries;
        g.bytes4 = bytes4;
        g.bytes2 = bytes2;
        for (int c = 0; c < 16; ++c) {
            // Unsigned tables for the multi-query path: even values 0..30 for 4 bits, and 0..6
            // from each 2-bit field of c.
            g.table4[c] = static_cast<uint8_t>(2 * c);
            g.table2_lo[c] = static_cast<uint8_t>(2 * (c & 3));
            g.table2_hi[c] = static_cast<uint8_t>(2 * (c >> 2));
        }
        // Each output has room for kQueries results of kCount codes each.
        int32_t m4[kQueries * kCount], m2[kQueries * kCount], n4[kQueries * kCount], n2[kQueries * kCount];
        row.dots_multi(g, codes.data(), stride, kCount, m4, m2, kCount);
        reference.dots_multi(g, codes.data(), stride, kCount, n4, n2, kCount);
        if (std::memcmp(m4, n4, sizeof m4) != 0 || std::memcmp(m2, n2, sizeof m2) != 0) return false;
    }
    return true;
}

// A block whose bounds straddle the weakest score, for every adjustment.
bool agrees_with_portable(const SelectRow& row) {
    const SelectRow& reference = first_row(kSelectRows, 0);
    SampleBits bits;
    constexpr std::size_t kCount = 45;
    int32_t d4[kCount], d2[kCount];
    float norms[kCount];
    for (std::size_t j = 0; j < kCount; ++j) {
        // With d4 in -10000..10000, d2 in -1000..1000 and norms 0..2.999 in steps of 0.001, the
        // bounds fall on both sides of the weakest score.
        d4[j] = static_cast<int32_t>(bits.next() % 20001) - 10000;
        d2[j] = static_cast<int32_t>(bits.next() % 2001) - 1000;
        norms[j] = static_cast<float>(bits.next() % 3000) / 1000.0f;
    }
    for (Adjust adjust : {Adjust::Cosine, Adjust::Dot, Adjust::L2}) {
        BlockSelect b;
        b.d4 = d4;
        b.d2 = d2;
        b.count = kCount;
        b.norms = norms;
        // Because with_norm is 40 and count is 45, select_by_norm adjusts codes 0..39 and leaves
        // 40..44 raw, so both ranges are checked.
        b.with_norm = 40;
        b.adjust = adjust;
        b.map = BoundMap{100.0, 1e-3, -20.0, 2e-3, 0.25, 15.0};
        // The L2 adjustment subtracts half the squared norm, up to about 4.5 for these norms, so
        // its threshold sits lower than the 2.0 used for the other adjustments.
        b.weakest = adjust == Adjust::L2 ? -1.0f : 2.0f;
        uint32_t mine[kCount], theirs[kCount];
        const std::size_t n = row.select(b, mine);
        // The count and the kept positions must match exactly; only the first n entries are
        // compared, because entries past n hold no kept positions.
        if (n != reference.select(b, theirs) || std::memcmp(mine, theirs, n * sizeof mine[0]) != 0) return false;
    }
    return true;
}

bool agrees_with_portable(const CentroidRow& row) {
    const CentroidRow& reference = first_row(kCentroidRows, 0);
    SampleBits bits;
    // A row that reports width 0 is run with 8 columns per block.
    const std::size_t width = row.width != 0 ? row.width : 8;
    constexpr std::size_t kVecs = 7, kLen = 21, kBlocks = 3;
    // Seven vectors of 21 floats are run against three blocks of 21 by width floats.
    std::vector<float> vecs(kVecs * kLen), blocks(kBlocks * kLen * width);
    for (float& x : vecs) x = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 317.0f;
    for (float& x : blocks) x = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 251.0f;
    const float* rows[kVecs];
    for (std::size_t v = 0; v < kVecs; ++v) rows[v] = vecs.data() + v * kLen;
    std::vector<float> a(kVecs * kBlocks * width), b(a.size());
    // Each row writes kVecs*kBlocks*width results, which are compared byte for byte with the
    // reference.
    row.dots(rows, kVecs, kLen, blocks.data(), kBlocks, kLen, width, a.data());
    reference.dots(rows, kVecs, kLen, blocks.data(), kBlocks, kLen, width, b.data());
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool agrees_with_portable(const DotRowsRow& row) {
    const DotRowsRow& reference = first_row(kDotRowsRows, 0);
    SampleBits bits;
    constexpr std::size_t kRows = 21, kLen = 37;
    std::vector<float> q(kLen), data(kRows * kLen);
    for (float& x : q) x = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 317.0f;
    for (float& x : data) x = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 251.0f;
    const float* rows[kRows];
    for (std::size_t r = 0; r < kRows; ++r) rows[r] = data.data() + r * kLen;
    float a[kRows], b[kRows], fast[kRows];
    // exact must reproduce the reference bit for bit; fast is only held to rounding error against
    // exact.
    row.exact(q.data(), kLen, rows, kRows, a);
    reference.exact(q.data(), kLen, rows, kRows, b);
    if (std::memcmp(a, b, sizeof a) != 0) return false;
    row.fast(q.data(), kLen, rows, kRows, fast);
    for (std::size_t r = 0; r < kRows; ++r) {
        double magnitude = 0;
        // The tolerance scale is the sum of absolute products of q with this row.
        for (std::size_t i = 0; i < kLen; ++i) magnitude += std::fabs(static_cast<double>(q[i]) * rows[r][i]);
        if (!(std::fabs(static_cast<double>(fast[r]) - a[r]) <= 1e-5 * magnitude)) return false;
    }
    return true;
}

// Rows of every precision at lengths across the 16-lane boundaries, rows at
// odd addresses; finite values only (the order of NaN payloads is not part of
// the contract).
bool agrees_with_portable(const RescoreRow& row) {
    const RescoreRow& reference = first_row(kRescoreRows, 0);
    SampleBits bits;
    constexpr std::size_t kRows = 9;
    // Lengths 15, 16 and 17 sit on either side of 16, alongside longer ones.
    constexpr std::size_t kLengths[] = {1, 15, 16, 17, 47, 384};
    for (std::size_t len : kLengths) {
        std::vector<float> q(len);
        for (float& x : q) x = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 317.0f;
        // The three precisions are reached through pointers to members, so one body fills the rows
        // and compares each.
        for (RescoreFn* RescoreRow::*fn : {&RescoreRow::f32, &RescoreRow::f16, &RescoreRow::i8}) {
            // Element size in bytes: 4 for f32, 2 for f16, 1 for i8.
            const std::size_t elem = fn == &RescoreRow::f32 ? 4 : fn == &RescoreRow::f16 ? 2 : 1;
            const std::size_t stride = len * elem + 3;
            // Rows start one byte into the buffer and are 3 bytes longer than their data, so the
            // row starts are not all aligned to the element size.
            std::vector<uint8_t> data(1 + kRows * stride);
            for (std::size_t r = 0; r < kRows; ++r) {
                uint8_t* p = data.data() + 1 + r * stride;
                for (std::size_t i = 0; i < len; ++i) {
                    if (elem == 4) {
                        const float f = static_cast<float>(static_cast<int32_t>(bits.next() % 2001) - 1000) / 251.0f;
                        std::memcpy(p + 4 * i, &f, 4);
                    } else if (elem == 2) {
                        // Any finite half: the exponent field below 31.
                        const uint32_t h = (bits.next() & 0x83ffu) | (bits.next() % 31) << 10;
                        // The half is stored little-endian, low byte first.
                        p[2 * i] = static_cast<uint8_t>(h);
                        p[2 * i + 1] = static_cast<uint8_t>(h >> 8);
                    } else {
                        // i8 rows take any byte.
                        p[i] = static_cast<uint8_t>(bits.next());
                    }
                }
            }
            const uint8_t* rows[kRows];
            for (std::size_t r = 0; r < kRows; ++r) rows[r] = data.data() + 1 + r * stride;
            float a[kRows], b[kRows];
            (row.*fn)(q.data(), len, rows, kRows, a);
            (reference.*fn)(q.data(), len, rows, kRows, b);
            // Rescoring results must match the reference exactly.
            if (std::memcmp(a, b, sizeof a) != 0) return false;
        }
    }
    return true;
}

// Gives KernelCheck.bits: a scoring row's code width, and 0 for every other family.
uint8_t bits_of(const ScoreRow& row) { return row.bits; }
template <class Row>
uint8_t bits_of(const Row&) {
    return 0;
}

// The row dispatch picks where `row` competes: a scoring row among the rows
// of its code width, any other among its whole table.
template <class Row, std::size_t N>
const Row& selected_in(const Row (&rows)[N], const Row& row, uint32_t word) {
    // Scoring rows are chosen per code width, so the dispatch comparison goes through
    // select_kernel for row.bits.
    if constexpr (std::is_same_v<Row, ScoreRow>) {
        return select_kernel(row.bits, word);
    } else {
        (void)row;
        return first_row(rows, word);
    }
}

}  // namespace

// Walks every family's rows and produces one KernelCheck per registry row, in table order.
std::vector<KernelCheck> check_kernels() {
    // This feature word decides both supported and selected.
    const uint32_t word = features();
    std::vector<KernelCheck> checks;
    for_each_family([&](const char* family, const auto& rows) {
        for (const auto& row : rows) {
            // supported needs every bit of row.required to be set in the word; selected and agrees
            // start false and are filled in next.
            KernelCheck check{family, row.name, bits_of(row), (word & row.required) == row.required, false, false};
            // Compares addresses: the row counts as selected only if dispatch returns this very
            // table entry.
            check.selected = &selected_in(rows, row, word) == &row;
            // Short-circuit: an unsupported row is never run, so its instructions never execute on
            // this processor.
            check.agrees = check.supported && agrees_with_portable(row);
            checks.push_back(check);
        }
    });
    return checks;
}

}  // namespace kivo::simd

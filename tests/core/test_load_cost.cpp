// What a load costs: the bytes it allocates are bounded by a small multiple
// of the file's size plus a fixed allowance, whatever the header claims (a
// 56-byte file naming dimension 2^31 + 1 once cost 4 GB and 49 s, drawing a
// rotation no vector needed). Allocations are counted in-process by
// replacing the global operator new of this test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "persist_test_util.h"

namespace {

// Counting is per thread and only while a test asks for it.
thread_local bool g_counting = false;
thread_local uint64_t g_counted = 0;

void* allocate(std::size_t size, std::size_t alignment) {
    if (g_counting) g_counted += size;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size == 0 ? 1 : size);
    } else if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
        p = nullptr;
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kivo::engine {
namespace {

using kivo::testing::header_bytes;
using kivo::testing::HeaderFields;
using kivo::testing::put_u32;
using kivo::testing::ScratchDir;
using kivo::testing::write_file;

// Bytes allocated while fn runs on this thread.
template <class F>
uint64_t allocated_by(F&& fn) {
    g_counted = 0;
    g_counting = true;
    fn();
    g_counting = false;
    return g_counted;
}

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads;
};

std::vector<Case> cases() {
    auto header = [](uint32_t version, uint32_t dim, uint8_t type, uint64_t n, uint8_t std_flag = 0) {
        HeaderFields f;
        f.version = version;
        f.dim = dim;
        f.index_type = type;
        f.n_vectors = n;
        f.n4_dims = static_cast<uint32_t>(vocab::padded_dim_for(dim).value());
        f.std_flag = std_flag;
        return header_bytes(f);
    };
    auto with = [](std::vector<uint8_t> bytes, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) put_u32(bytes, w);
        return bytes;
    };
    const uint32_t big = (uint32_t{1} << 31) + 1;
    return {
        {"brute v6 n=0 dim 2^31+1 (56 bytes)", header(6, big, 0, 0), true},
        {"brute v6 n=0 dim 2^28+1", header(6, (1u << 28) + 1, 0, 0), true},
        {"brute v6 n=0 dim 2^32-1", header(6, 0xFFFFFFFFu, 0, 0), true},
        {"brute v1 n=0 dim 2^31+1 (32 bytes)", header(1, big, 0, 0), true},
        {"ivf v6 no lists dim 2^31+1", with(header(6, big, 1, 0), {0, 0}), true},
        {"hnsw v6 no nodes dim 2^31+1", with(header(6, big, 2, 0), {0, 0xFFFFFFFFu, 0}), true},
        {"brute v6 n=1 without body dim 2^31+1", header(6, big, 0, 1), false},
        {"brute v6 std section missing dim 2^31+1", header(6, big, 0, 0, 1), false},
        {"ivf v6 one list, centroid missing", with(header(6, big, 1, 0), {1, 0x80000000u}), false},
        {"hnsw v6 nodes missing", with(header(6, big, 2, 5), {5, 0, 0}), false},
    };
}

TEST(LoadCost, BoundedByTheFileSizeWhateverTheHeaderClaims) {
    ScratchDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f.kivo");
        write_file(path, c.bytes);
        for (auto* load : {&Kivo::load, &Kivo::load_mmap}) {
            std::optional<Result<Kivo>> loaded;
            const uint64_t bytes = allocated_by([&] { loaded.emplace(load(path, {}, {})); });
            EXPECT_LE(bytes, 8 * c.bytes.size() + 64 * 1024) << "allocated " << bytes;
            ASSERT_EQ(loaded->has_value(), c.loads) << (loaded->has_value() ? "loaded" : loaded->error().message());
            if (!c.loads) continue;
            const Kivo& index = **loaded;
            // Nothing needed the rotation: it was not drawn.
            EXPECT_FALSE(index.pipeline().rhdh().signs_drawn());
            // A search says "index is empty" before it would transform; a
            // save of the empty index costs what its file holds too (or is
            // refused: a version 1 header may derive an n4_dims of 2^32,
            // which the current format cannot hold).
            const uint64_t more = allocated_by([&] {
                auto r = index.search(std::vector<float>(3, 1.0f), 5, std::nullopt);
                EXPECT_FALSE(r.has_value());
                (void)index.save(dir.file("again.kivo"));
            });
            EXPECT_LE(more, 64 * 1024u);
            EXPECT_FALSE(index.pipeline().rhdh().signs_drawn());
        }
    }
}

// A file with vectors pays for the rotation at the first search, which its
// size accounts for (at least a quarter byte of code per padded coordinate).
TEST(LoadCost, TheRotationIsDrawnAtFirstUseAndMatchesANewIndex) {
    ScratchDir dir;
    EngineConfig config;
    config.dim = 100;
    config.n4_dims = 128;
    config.bit_width = 4;
    config.metric = Metric::Cosine;
    auto index = Kivo::create(config);
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(index->pipeline().rhdh().signs_drawn());  // a new index draws at once
    std::vector<float> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 13) - 6.0f;
    const uint64_t id = 4;
    ASSERT_TRUE(index->add(std::span(&id, 1), std::vector<std::vector<float>>{v}).has_value());
    ASSERT_TRUE(index->save(dir.file("one.kivo")).has_value());
    auto loaded = Kivo::load(dir.file("one.kivo"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->pipeline().rhdh().signs_drawn());
    auto a = index->search(v, 1, std::nullopt);
    auto b = loaded->search(v, 1, std::nullopt);
    EXPECT_TRUE(loaded->pipeline().rhdh().signs_drawn());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(std::ranges::equal(index->pipeline().rhdh().signs(), loaded->pipeline().rhdh().signs()));
}

}  // namespace
}  // namespace kivo::engine

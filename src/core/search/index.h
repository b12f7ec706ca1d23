// Index: the one index an engine holds, a std::variant over the index types
// in the order of vocab::IndexType, and the operations each type offers.
#pragma once

#include <concepts>
#include <variant>

#include "search/flat/flat.h"
#include "search/hnsw/hnsw_index.h"
#include "search/ivf/ivf_index.h"

namespace kivo::search {

// What the engine asks of an index type. `query` is transformed (padded_dim
// floats); `code`, `norm` and `transformed` are one added vector's packed
// code, its norm and its transformed form.
template <class T>
concept IndexKind = requires(T& index, const T& held, const vocab::EngineConfig& config, uint64_t n,
                             io::ByteReader& reader, const BodyInfo& info, const quantize::QuantPipeline& pipeline,
                             std::span<const uint8_t> code, float norm, std::vector<float> transformed,
                             const Allowlist& doomed, const InterruptCheck& interrupt, std::span<const float> query,
                             std::optional<std::span<const uint64_t>> allowlist, const Allowlist* filter,
                             io::ByteWriter& out) {
    { T::kType } -> std::convertible_to<vocab::IndexType>;
    { T::create(config, n) } -> std::same_as<T>;
    { T::read_body(reader, info) } -> std::same_as<Result<T>>;
    { held.len() } -> std::same_as<uint64_t>;
    { index.add(pipeline, n, code, norm, std::move(transformed)) } -> std::same_as<void>;
    { index.remove(doomed, pipeline, interrupt) } -> std::same_as<Result<uint64_t>>;
    { held.search(pipeline, query, n, allowlist) } -> std::same_as<Result<std::vector<ScoredId>>>;
    { held.plan_batch(pipeline, n, filter, true) } -> std::same_as<BatchPlan>;
    // A save plan: every refusal decided before the file is created, then the
    // vector count of the header and the body's writer.
    { held.plan_save(pipeline, interrupt)->n_vectors } -> std::convertible_to<uint64_t>;
    { held.plan_save(pipeline, interrupt)->write(out) } -> std::same_as<Status>;
};

// Alternative i is the type whose kType is IndexType i.
using Index = std::variant<FlatIndex, IvfIndex, HnswIndex>;

namespace detail {

template <std::size_t... I>
consteval bool index_order(std::index_sequence<I...>) {
    return ((IndexKind<std::variant_alternative_t<I, Index>> &&
             static_cast<std::size_t>(std::variant_alternative_t<I, Index>::kType) == I) &&
            ...);
}
static_assert(std::variant_size_v<Index> == vocab::kIndexTypeCount, "one alternative of Index per IndexType");
static_assert(index_order(std::make_index_sequence<std::variant_size_v<Index>>{}),
              "every alternative of Index is an IndexKind at the position of its IndexType");

}  // namespace detail

// The error of a query when len() is 0: the type's own when it says what
// the caller must do (IVF: NotBuilt while vectors wait for build()), else
// EmptyIndex.
template <class T>
KivoError nothing_to_search(const T& index) {
    if constexpr (requires { index.nothing_to_search(); }) {
        return index.nothing_to_search();
    } else {
        return KivoError::empty_index();
    }
}

// The operations a type may leave out. ready(): whether it can be searched
// and saved (IVF: NotBuilt before its first build); always, without it.
// build(): nothing to build, without it. remove_replaced(): an upsert's
// removal, which may leave the index ready for the insertions that follow;
// remove() without it.
template <class T>
Status ready(const T& index) {
    if constexpr (requires { index.ready(); }) {
        return index.ready();
    } else {
        return {};
    }
}

template <class T>
Status build(T& index, const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt) {
    if constexpr (requires { index.build(pipeline, interrupt); }) {
        return index.build(pipeline, interrupt);
    } else {
        return {};
    }
}

template <class T>
Status remove_replaced(T& index, const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                       const InterruptCheck& interrupt) {
    if constexpr (requires { index.remove_replaced(doomed, pipeline, interrupt); }) {
        return index.remove_replaced(doomed, pipeline, interrupt);
    } else {
        KIVO_TRY(index.remove(doomed, pipeline, interrupt));
        return {};
    }
}

// A new, empty index of the configuration's type.
Index make_index(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec);
// The body of an index file of the configuration's type.
Result<Index> read_index(io::ByteReader& reader, const BodyInfo& info);

}  // namespace kivo::search

/*
 * Holds one attention layer's key and value tensors and grows them along the position axis. The
 * first append adopts the caller's tensors; each later append checks that rank, batch and width
 * match, then builds new tensors holding the old rows followed by the new ones. clear() drops
 * everything, so the next append starts over with any shape. key() and value() throw until
 * something has been appended.
 */
#include "nn/kv_cache.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kavri {

namespace {

// Only type, device and rank are checked here; agreement between key and value, and with the
// cache, is checked in append.
void check_cache_operand(const Tensor& t, const char* name) {
    const std::string prefix = std::string("KVCache::append: ") + name;
    if (t.dtype() != DType::Float32) throw std::runtime_error(prefix + " must be Float32");
    if (!t.device().is_cpu()) throw std::runtime_error(prefix + " must be on CPU");
    if (t.ndim() != 2 && t.ndim() != 3) throw std::runtime_error(prefix + " must be 2D or 3D");
}

// Rows [0, old_len) of every batch item come from `cached`, rows [old_len, old_len + s)
// from `fresh`. cached: [B, old_len, E] (or 2-D), fresh: [B, s, E] (or 2-D).
Tensor concatenate_positions(const Tensor& cached, const Tensor& fresh, std::size_t batch, std::size_t old_len,
                             std::size_t s, std::size_t e) {
    const std::size_t total = old_len + s;
    // A 2-D fresh tensor yields a 2-D result; batch is then 1, so the loop copies once.
    Shape shape = fresh.ndim() == 3 ? Shape{batch, total, e} : Shape{total, e};
    Tensor out = Tensor::zeros(shape, DType::Float32, fresh.device());
    float* dst = out.data_as<float>();
    const float* old_rows = cached.data_as<float>();
    const float* new_rows = fresh.data_as<float>();
    for (std::size_t b = 0; b < batch; ++b) {
        // Example: batch 2, old_len 3, s 1, e 4: item b starts at b * 16 floats, its old rows fill
        // 12 floats and the new row the next 4.
        float* item = dst + b * total * e;
        if (old_len * e > 0) std::memcpy(item, old_rows + b * old_len * e, old_len * e * sizeof(float));
        if (s * e > 0) std::memcpy(item + old_len * e, new_rows + b * s * e, s * e * sizeof(float));
    }
    return out;
}

}  // namespace

void KVCache::clear() {
    // With the tensors released, the next append adopts its arguments again whatever their rank,
    // batch or width.
    key_ = Tensor();
    value_ = Tensor();
    initialized_ = false;
    batch_size_ = 0;
    sequence_length_ = 0;
    embed_dim_ = 0;
}

void KVCache::append(const Tensor& key, const Tensor& value) {
    check_cache_operand(key, "key");
    check_cache_operand(value, "value");
    if (key.shape() != value.shape()) throw std::runtime_error("KVCache::append: key and value shapes must match");
    const std::size_t rank = key.ndim();
    const auto& dims = key.shape().dimensions();
    // For [S, E] and [B, S, E] alike the last two dimensions are positions and width; a 2-D tensor
    // counts as batch 1.
    const std::size_t e = dims[rank - 1];
    const std::size_t s = dims[rank - 2];
    const std::size_t b = rank == 3 ? dims[0] : 1;
    // An empty append is rejected, so once initialised the cache holds at least one position.
    if (s == 0) throw std::runtime_error("KVCache::append: sequence length must be greater than zero");

    if (!initialized_) {
        // The first append shares the caller's tensors; later appends build new ones,
        // so the caller's data is never written through the cache.
        key_ = key;
        value_ = value;
        batch_size_ = b;
        sequence_length_ = s;
        embed_dim_ = e;
        initialized_ = true;
        return;
    }
    // Without this, a 2-D append to a 3-D cache of batch 1 would pass the batch check and mix
    // layouts.
    if (rank != key_.ndim()) {
        throw std::runtime_error("KVCache::append: new tensors must use the same rank as the cache");
    }
    if (b != batch_size_) throw std::runtime_error("KVCache::append: batch size mismatch");
    if (e != embed_dim_) throw std::runtime_error("KVCache::append: embedding dimension mismatch");

    // Both new tensors are built before either member is replaced, so a failure while building the
    // value leaves key and value as they were.
    Tensor new_key = concatenate_positions(key_, key, b, sequence_length_, s, e);
    Tensor new_value = concatenate_positions(value_, value, b, sequence_length_, s, e);
    key_ = new_key;
    value_ = new_value;
    sequence_length_ += s;
}

const Tensor& KVCache::key() const {
    if (!initialized_) throw std::runtime_error("KVCache::key: cache is empty");
    return key_;
}

const Tensor& KVCache::value() const {
    if (!initialized_) throw std::runtime_error("KVCache::value: cache is empty");
    return value_;
}

}  // namespace kavri

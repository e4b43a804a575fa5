#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/tensor.h"
#include "nn/kv_cache.h"
#include "nn/named_parameters.h"

namespace kavri {

// The attention variants beyond the plain layer; the defaults are the plain layer, bit for bit.
// - rotary: queries and keys are rotated after their projections, per head, with the
//   angles of Note [rotary angles] (kernels/rotary.h) at their absolute positions (the
//   cached path continues at the cached length, and the cache holds rotated keys).
// - dropout: attention-weight dropout with probability `dropout` in training mode
//   (Note [attention dropout], kernels/attention.h); the mask of a forward call is keyed
//   by `dropout_seed` and the layer's call count, which each dropping call advances by one.
struct AttentionOptions {
    bool rotary = false;
    float rotary_base = 10000.0f;
    float dropout = 0.0f;
    std::uint64_t dropout_seed = 0;
};

// Multi-head scaled dot-product self-attention with four square projections
// (weights stored [input feature, output feature], y = x.W + b) and an optional
// causal mask. One fused forward; one backward node that recomputes everything from
// the captured input and parameters, once per backward pass (Note [backward pass cache]).
class MultiHeadAttention {
public:
    MultiHeadAttention(std::size_t embed_dim, std::size_t num_heads, bool use_bias, bool causal);

    void reset_parameters();

    const Tensor& q_weight() const { return q_weight_; }
    Tensor& q_weight() { return q_weight_; }
    const Tensor& k_weight() const { return k_weight_; }
    Tensor& k_weight() { return k_weight_; }
    const Tensor& v_weight() const { return v_weight_; }
    Tensor& v_weight() { return v_weight_; }
    const Tensor& out_weight() const { return out_weight_; }
    Tensor& out_weight() { return out_weight_; }
    const Tensor& q_bias() const { return q_bias_; }
    Tensor& q_bias() { return q_bias_; }
    const Tensor& k_bias() const { return k_bias_; }
    Tensor& k_bias() { return k_bias_; }
    const Tensor& v_bias() const { return v_bias_; }
    Tensor& v_bias() { return v_bias_; }
    const Tensor& out_bias() const { return out_bias_; }
    Tensor& out_bias() { return out_bias_; }

    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t head_dim() const { return head_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return causal_; }
    void set_causal(bool causal) { causal_ = causal; }

    // Throws std::invalid_argument, leaving the options unchanged, unless dropout is in
    // [0, 1), rotary_base is finite and positive, and (with rotary) head_dim is even.
    void set_options(const AttentionOptions& options);
    const AttentionOptions& options() const { return options_; }
    // Training mode (on from construction, as torch layers start) is the only mode that
    // drops; forward_cached never does.
    void train(bool enabled) { training_ = enabled; }
    bool is_training() const { return training_; }
    // The call number the next dropping forward takes its mask from; a run restarted with
    // the same seed and count repeats its masks.
    std::uint64_t dropout_call_count() const { return dropout_calls_.load(); }
    void set_dropout_call_count(std::uint64_t calls) { dropout_calls_.store(calls); }
    // Moves the counter as `forwards` calls of forward() would.
    void advance_dropout_calls(std::uint64_t forwards) {
        if (training_ && options_.dropout > 0.0f) dropout_calls_.store(dropout_calls_.load() + forwards);
    }

    // input: [S, E] or [B, S, E], Float32, CPU. Returns the input's shape.
    Tensor forward(const Tensor& input) const;
    // input: the next S positions, [S, E] or [B, S, E]; appends their keys and values
    // to `cache` and attends over everything cached. Records no autograd node.
    Tensor forward_cached(const Tensor& input, KVCache& cache) const;

    // "q_weight", "k_weight", "v_weight", "out_weight", ("q_bias", "k_bias", "v_bias",
    // "out_bias"), after `prefix` (Note [parameter names]): the weights first, then the biases.
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, bool has_bias,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t embed_dim, bool has_bias, Visit&& visit) {
        const Shape square{embed_dim, embed_dim};
        visit("q_weight", square, &MultiHeadAttention::q_weight_);
        visit("k_weight", square, &MultiHeadAttention::k_weight_);
        visit("v_weight", square, &MultiHeadAttention::v_weight_);
        visit("out_weight", square, &MultiHeadAttention::out_weight_);
        if (has_bias) {
            const Shape row{embed_dim};
            visit("q_bias", row, &MultiHeadAttention::q_bias_);
            visit("k_bias", row, &MultiHeadAttention::k_bias_);
            visit("v_bias", row, &MultiHeadAttention::v_bias_);
            visit("out_bias", row, &MultiHeadAttention::out_bias_);
        }
    }


    // A call counter that forward (const) advances atomically, and that copies with the layer.
    class CallCounter {
    public:
        CallCounter() = default;
        CallCounter(const CallCounter& other) : n_(other.load()) {}
        CallCounter& operator=(const CallCounter& other) {
            store(other.load());
            return *this;
        }
        std::uint64_t load() const { return n_.load(std::memory_order_relaxed); }
        void store(std::uint64_t n) { n_.store(n, std::memory_order_relaxed); }
        std::uint64_t take() { return n_.fetch_add(1, std::memory_order_relaxed); }

    private:
        std::atomic<std::uint64_t> n_{0};
    };

    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t head_dim_ = 0;
    bool has_bias_;
    bool causal_;
    AttentionOptions options_;
    bool training_ = true;
    mutable CallCounter dropout_calls_;
    Tensor q_weight_;
    Tensor k_weight_;
    Tensor v_weight_;
    Tensor out_weight_;
    Tensor q_bias_;
    Tensor k_bias_;
    Tensor v_bias_;
    Tensor out_bias_;
};

// The attention backward node: inputs are the nine tensors in argument order (the bias
// slots hold empty tensors without bias); nothing from the forward is saved. Within one
// backward pass its runs share the recomputed forward values (Note [backward pass cache]).
std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal);
// The same node for a layer with variants: rotary positions as in `options`, and, when
// options.dropout > 0, the dropout mask of call number `dropout_call` (the forward passes
// dropout 0 when it did not drop).
std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal,
                                            const AttentionOptions& options, std::uint64_t dropout_call);

}  // namespace kavri

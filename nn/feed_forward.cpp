#include "nn/feed_forward.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_pool.h"
#include "autograd/autograd.h"
#include "autograd/grad_mode.h"
#include "core/checks.h"
#include "core/parallel.h"
#include "kernels/dense.h"
#include "kernels/feed_forward.h"
#include "kernels/precision.h"
#include "nn/init.h"
#include "nn/kept_operands.h"

namespace kavri {

namespace {

// The forward values every backward run of one node recomputes, identically, from its
// captured input and parameters; kept for the rest of a pass (Note [backward pass cache]).
struct FeedForwardForwardValues {
    bool ready = false;
    // Each is overwritten in full by recompute_feed_forward_values before any read, so none
    // is zero-filled first.
    detail::UninitializedPooledVector<float> act;    // [rows, H] gelu(pre), pre bit-identical to the forward's
    detail::UninitializedPooledVector<float> slope;  // [rows, H] gelu'(pre)
    detail::UninitializedPooledVector<float> w2_t;   // [E, H] output weight transposed
    detail::UninitializedPooledVector<float> w1_t;   // [H, E] input weight transposed
};

using FeedForwardCache = PassCache<FeedForwardForwardValues>;

// Note [kept pre-activation]
// The backward run recomputes from the captured input and parameters as they are when it
// runs, so it sees any change made to them after the forward. A training forward evaluates
// GELU's value and slope together from its pre-activation x W1 + b1 (the slope shares the
// value's erf) and keeps both for the first backward run, which then need not project the
// input nor evaluate GELU again, together with copies of the three operands they came from
// and the precision they ran in. The backward uses them only when all four are unchanged,
// byte for byte: the projection and GELU are deterministic, so the kept values are then
// exactly what it would compute. Otherwise, or on a later run over the same graph, it
// recomputes. The copies cost a fraction of the projection they save (E + E·H + H floats
// per row block, not E·H flops per row).
struct KeptPreActivation {
    detail::UninitializedPooledVector<float> act;    // [rows, H] gelu(pre)
    detail::UninitializedPooledVector<float> slope;  // [rows, H] gelu'(pre)
    detail::KeptOperand input, w1, b1;              // the operands at the forward, copied
    Precision precision = Precision::Exact;

    bool still_valid(const float* x, const float* w, const float* b, std::size_t rows, std::size_t embed,
                     std::size_t hidden) const {
        return precision == kavri::precision() && detail::same_as_kept(input, x, rows * embed) &&
               detail::same_as_kept(w1, w, embed * hidden) && detail::same_as_kept(b1, b, b == nullptr ? 0 : hidden);
    }
};

// Transposes the weights into `fv`, whose act and slope are filled. w1: [E, H]; w2: [H, E].
void feed_forward_transposed_weights(FeedForwardForwardValues& fv, const float* w1, const float* w2,
                                     std::size_t embed, std::size_t hidden) {
    fv.w2_t.resize(hidden * embed);
    transpose_f32(fv.w2_t.data(), w2, hidden, embed);
    fv.w1_t.resize(embed * hidden);
    transpose_f32(fv.w1_t.data(), w1, embed, hidden);
    fv.ready = true;
}

// Fills `fv` from the pre-activation and the weights. pre: [rows, H]; w1: [E, H]; w2: [H, E].
void feed_forward_values_from_pre(FeedForwardForwardValues& fv, const float* pre, const float* w1, const float* w2,
                                  std::size_t rows, std::size_t embed, std::size_t hidden) {
    const std::size_t cells = rows * hidden;
    fv.act.resize(cells);
    fv.slope.resize(cells);
    gelu_with_slope(fv.act.data(), fv.slope.data(), pre, cells);
    feed_forward_transposed_weights(fv, w1, w2, embed, hidden);
}

// Fills `fv` from the captured values. input: [rows, E]; w1: [E, H]; b1: [H] or null; w2: [H, E].
void recompute_feed_forward_values(FeedForwardForwardValues& fv, const float* input, const float* w1,
                                   const float* b1, const float* w2, std::size_t rows, std::size_t embed,
                                   std::size_t hidden) {
    detail::UninitializedPooledVector<float> pre(rows * hidden);  // the projection overwrites all of it
    feed_forward_pre_activation(pre.data(), input, w1, b1, rows, embed, hidden);
    feed_forward_values_from_pre(fv, pre.data(), w1, w2, rows, embed, hidden);
}

std::shared_ptr<AutogradNode> make_feed_forward_node(const Tensor& input, const Tensor& input_weight,
                                                     const Tensor& input_bias, const Tensor& output_weight,
                                                     const Tensor& output_bias, bool has_bias, std::size_t embed,
                                                     std::size_t hidden,
                                                     std::shared_ptr<KeptPreActivation> pre) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, input_weight, input_bias, output_weight, output_bias};
    auto cache = std::make_shared<FeedForwardCache>();
    node->backward = [input, input_weight, input_bias, output_weight, output_bias, has_bias, embed, hidden, cache,
                      pre](const Tensor& grad) mutable {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("FeedForward backward: gradient must be Float32");
        if (grad.shape() != input.shape()) throw std::runtime_error("FeedForward backward: gradient shape mismatch");
        const std::size_t rows = input.numel() / embed;
        const bool want_input = input.requires_grad();
        const bool want_w1 = input_weight.requires_grad();
        const bool want_b1 = has_bias && input_bias.requires_grad();
        const bool want_w2 = output_weight.requires_grad();
        const bool want_b2 = has_bias && output_bias.requires_grad();
        Tensor dinput, dw1, db1, dw2, db2;
        // With rows > 0 the kernel overwrites dinput, dw1 and dw2 in full (dense_f32); the
        // bias gradients are accumulated into, from zero. With no rows all stay zero.
        const auto buffer = [rows](const Shape& shape, const Device& device) {
            return rows > 0 ? Tensor::uninitialized(shape, DType::Float32, device)
                            : Tensor::zeros(shape, DType::Float32, device);
        };
        if (want_input) dinput = buffer(input.shape(), input.device());
        if (want_w1) dw1 = buffer(Shape{embed, hidden}, input_weight.device());
        if (want_b1) db1 = Tensor::zeros(Shape{hidden}, DType::Float32, input_bias.device());
        if (want_w2) dw2 = buffer(Shape{hidden, embed}, output_weight.device());
        if (want_b2) db2 = Tensor::zeros(Shape{embed}, DType::Float32, output_bias.device());
        if (rows > 0) {
            FeedForwardForwardValues local;
            FeedForwardForwardValues* kept = cache->values();
            FeedForwardForwardValues& fv = kept != nullptr ? *kept : local;
            if (!fv.ready && pre) {
                // The forward's GELU values and slopes, used by the first run and then
                // let go: a later run (another pass over the graph) projects the input
                // again (Note [kept pre-activation]).
                if (pre->still_valid(input.data_as<float>(), input_weight.data_as<float>(),
                                     has_bias ? input_bias.data_as<float>() : nullptr, rows, embed, hidden)) {
                    std::swap(fv.act, pre->act);
                    std::swap(fv.slope, pre->slope);
                    feed_forward_transposed_weights(fv, input_weight.data_as<float>(),
                                                    output_weight.data_as<float>(), embed, hidden);
                }
                pre.reset();
            }
            if (!fv.ready) {
                recompute_feed_forward_values(fv, input.data_as<float>(), input_weight.data_as<float>(),
                                              has_bias ? input_bias.data_as<float>() : nullptr,
                                              output_weight.data_as<float>(), rows, embed, hidden);
            }
            feed_forward_backward_kernel(
                want_input ? dinput.data_as<float>() : nullptr, want_w1 ? dw1.data_as<float>() : nullptr,
                want_b1 ? db1.data_as<float>() : nullptr, want_w2 ? dw2.data_as<float>() : nullptr,
                want_b2 ? db2.data_as<float>() : nullptr, input.data_as<float>(), grad.data_as<float>(),
                fv.act.data(), fv.slope.data(), fv.w2_t.data(), fv.w1_t.data(), rows, embed, hidden);
        }
        if (want_input) deliver_gradient(input, dinput);
        if (want_w1) deliver_gradient(input_weight, dw1);
        if (want_b1) deliver_gradient(input_bias, db1);
        if (want_w2) deliver_gradient(output_weight, dw2);
        if (want_b2) deliver_gradient(output_bias, db2);
    };
    return node;
}

}  // namespace

FeedForward::FeedForward(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias)
    : embed_dim_(embed_dim), hidden_dim_(hidden_dim), has_bias_(has_bias) {
    if (embed_dim_ == 0) throw std::invalid_argument("FeedForward: embed_dim must be greater than zero");
    if (hidden_dim_ == 0) throw std::invalid_argument("FeedForward: hidden_dim must be greater than zero");
    input_weight_ = Tensor::empty(Shape{embed_dim_, hidden_dim_}, DType::Float32, Device::cpu());
    output_weight_ = Tensor::empty(Shape{hidden_dim_, embed_dim_}, DType::Float32, Device::cpu());
    if (has_bias_) {
        input_bias_ = Tensor::zeros(Shape{hidden_dim_}, DType::Float32, Device::cpu());
        output_bias_ = Tensor::zeros(Shape{embed_dim_}, DType::Float32, Device::cpu());
    }
    input_weight_.requires_grad_(true);
    output_weight_.requires_grad_(true);
    if (has_bias_) {
        input_bias_.requires_grad_(true);
        output_bias_.requires_grad_(true);
    }
    reset_parameters();
}

void FeedForward::reset_parameters() {
    // Only guards against parameters replaced through the mutable accessors by tensors
    // of another shape or type, which would otherwise be written out of bounds.
    parameter_table(embed_dim_, hidden_dim_, has_bias_, check_parameters(*this, "FeedForward::reset_parameters"));
    // See Note [seeded initialisation]: one stream for both matrices, W1 first.
    std::mt19937 generator(kFeedForwardInitSeed);
    const float bound = feed_forward_init_bound(embed_dim_, hidden_dim_);
    fill_uniform(input_weight_, generator, bound);
    fill_uniform(output_weight_, generator, bound);
    if (has_bias_) {
        fill_constant(input_bias_, 0.0f);
        fill_constant(output_bias_, 0.0f);
    }
}

Tensor FeedForward::forward(const Tensor& input) const {
    const std::size_t rank = input.ndim();
    if (rank != 2 && rank != 3) throw std::runtime_error("FeedForward::forward: input must be 2D or 3D");
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("FeedForward::forward: only Float32 is currently supported");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("FeedForward::forward: only CPU device is currently supported");
    }
    const auto& dims = input.shape().dimensions();
    if (dims[rank - 1] != embed_dim_) {
        throw std::runtime_error("FeedForward::forward: input last dimension must be " + std::to_string(embed_dim_) +
                                 ", got " + std::to_string(dims[rank - 1]));
    }
    if (dims[rank - 2] == 0) throw std::runtime_error("FeedForward::forward: sequence length must be greater than zero");
    parameter_table(embed_dim_, hidden_dim_, has_bias_, check_parameters(*this, "FeedForward::forward"));

    const bool needs_node = grad_enabled() && (input.requires_grad() || input_weight_.requires_grad() ||
                                               output_weight_.requires_grad() ||
                                               (has_bias_ && (input_bias_.requires_grad() || output_bias_.requires_grad())));
    // The kernel overwrites every element (there are none when rows is 0).
    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());
    const std::size_t rows = input.numel() / embed_dim_;
    std::shared_ptr<KeptPreActivation> pre;
    if (rows > 0) {
        const float* b1 = has_bias_ ? input_bias_.data_as<float>() : nullptr;
        const float* b2 = has_bias_ ? output_bias_.data_as<float>() : nullptr;
        if (needs_node) {
            // Training: GELU's values and slopes wait for the backward run, which need
            // not project the input nor evaluate GELU again (Note [kept pre-activation]).
            pre = std::make_shared<KeptPreActivation>();
            pre->act.resize(rows * hidden_dim_);
            pre->slope.resize(rows * hidden_dim_);
            detail::keep_operand(pre->input, input.data_as<float>(), rows * embed_dim_);
            detail::keep_operand(pre->w1, input_weight_.data_as<float>(), embed_dim_ * hidden_dim_);
            detail::keep_operand(pre->b1, b1, hidden_dim_);
            pre->precision = precision();
            feed_forward_forward_keeping_slope_kernel(output.data_as<float>(), pre->act.data(), pre->slope.data(),
                                                      input.data_as<float>(), input_weight_.data_as<float>(), b1,
                                                      output_weight_.data_as<float>(), b2, rows, embed_dim_,
                                                      hidden_dim_);
        } else {
            feed_forward_forward_kernel(output.data_as<float>(), input.data_as<float>(), input_weight_.data_as<float>(),
                                        b1, output_weight_.data_as<float>(), b2, rows, embed_dim_, hidden_dim_);
        }
    }
    if (needs_node) {
        output.set_grad_fn(make_feed_forward_node(input, input_weight_, input_bias_, output_weight_, output_bias_,
                                                  has_bias_, embed_dim_, hidden_dim_, std::move(pre)));
    }
    return output;
}

std::vector<NamedParameter> FeedForward::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(embed_dim_, hidden_dim_, has_bias_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> FeedForward::parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias,
                                                        const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(embed_dim, hidden_dim, has_bias, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri

/*
 * Builds the SwiGLU feed-forward block on top of fused kernels. The constructor checks the sizes,
 * allocates the weights and biases, and fills them through reset_parameters. forward validates the
 * input, runs one forward kernel over all rows, and attaches a backward node only when some
 * operand requires a gradient. That node captures the input and parameters, rebuilds the hidden
 * values it needs (through a per-node PassCache when it supplies storage), runs one backward
 * kernel and delivers each wanted gradient. parameter_table drives the parameter check, the naming
 * and the shape listing, so all three see the same names in the same order.
 */
#include "nn/swiglu_feed_forward.h"

#include <random>
#include <stdexcept>
#include <string>

#include "autograd/autograd.h"
#include "core/block_pool.h"
#include "kernels/dense.h"
#include "kernels/swiglu.h"
#include "nn/init.h"

namespace kavri {

namespace {

// The forward values every backward run of one node recomputes identically from its
// captured input and parameters; kept for the rest of a pass (Note [backward pass cache]).
struct SwiGLUForwardValues {
    // Set true only as the last step of recompute_swiglu_values, so a fill interrupted by an
    // exception leaves it false and the next backward run rebuilds everything; a cached struct
    // that is already ready skips the rebuild entirely.
    bool ready = false;
    // Each is overwritten in full by recompute_swiglu_values before any read.
    detail::UninitializedPooledVector<float> gate_up;  // [rows, 2H], gate then up per row
    detail::UninitializedPooledVector<float> hidden;   // [rows, H]
    detail::UninitializedPooledVector<float> w2_t;     // [E, H]
    detail::UninitializedPooledVector<float> w13_t;    // [2H, E]
};

using SwiGLUCache = PassCache<SwiGLUForwardValues>;

// Joins W1 and W3 into one [E, 2H] matrix (and the biases into one [2H] vector when present) so a
// single kernel forms gate and up together. It then stores the pre-activations, the hidden
// products and both transposed weights that the backward kernel reads. For E = 4, H = 8 and 3
// rows, w13 holds 64 floats, gate_up 48, hidden 24, w2_t 32 and w13_t 64.
void recompute_swiglu_values(SwiGLUForwardValues& fv, const float* input, const float* w1, const float* b1,
                             const float* w3, const float* b3, const float* w2, std::size_t rows, std::size_t embed,
                             std::size_t hidden) {
    // The joined weights are temporaries freed on return; only the transposed copies in fv
    // survive. Without a bias b13 has size zero and is never read.
    detail::UninitializedPooledVector<float> w13(embed * 2 * hidden), b13(b1 != nullptr ? 2 * hidden : 0);
    swiglu_join_weights(w13.data(), w1, w3, embed, hidden);
    if (b1 != nullptr) swiglu_join_biases(b13.data(), b1, b3, hidden);
    fv.gate_up.resize(rows * 2 * hidden);
    fv.hidden.resize(rows * hidden);
    swiglu_hidden_kernel(fv.gate_up.data(), fv.hidden.data(), input, w13.data(),
                         b1 != nullptr ? b13.data() : nullptr, rows, embed, hidden);
    fv.w2_t.resize(embed * hidden);
    // w2 is [H, E]; its transpose is [E, H].
    transpose_f32(fv.w2_t.data(), w2, hidden, embed);
    // [W1 | W3] transposed is W1 transposed over W3 transposed.
    fv.w13_t.resize(2 * hidden * embed);
    transpose_f32(fv.w13_t.data(), w13.data(), embed, 2 * hidden);
    fv.ready = true;
}

// The node lists all seven tensors as inputs even when has_bias is false; the backward lambda only
// queries the bias tensors after checking has_bias. The cache is created here, once per node, and
// shared by every copy of the lambda, so repeated backward runs of this node within one pass can
// reuse one set of recomputed values.
std::shared_ptr<AutogradNode> make_swiglu_node(const Tensor& input, const Tensor& gate_weight,
                                               const Tensor& gate_bias, const Tensor& up_weight,
                                               const Tensor& up_bias, const Tensor& down_weight,
                                               const Tensor& down_bias, bool has_bias, std::size_t embed,
                                               std::size_t hidden) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, gate_weight, gate_bias, up_weight, up_bias, down_weight, down_bias};
    auto cache = std::make_shared<SwiGLUCache>();
    node->backward = [input, gate_weight, gate_bias, up_weight, up_bias, down_weight, down_bias, has_bias, embed,
                      hidden, cache](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) {
            throw std::runtime_error("SwiGLUFeedForward backward: gradient must be Float32");
        }
        // The block maps E features back to E, so the output gradient has exactly the input's
        // shape.
        if (grad.shape() != input.shape()) {
            throw std::runtime_error("SwiGLUFeedForward backward: gradient shape mismatch");
        }
        // Rows across all leading dimensions: for a [2, 5, 8] input with E = 8 this gives 10.
        const std::size_t rows = input.numel() / embed;
        const bool want_input = input.requires_grad();
        const bool want_w1 = gate_weight.requires_grad();
        // Short-circuiting on has_bias keeps bias tensors that were never allocated from being
        // asked about gradients.
        const bool want_b1 = has_bias && gate_bias.requires_grad();
        const bool want_w3 = up_weight.requires_grad();
        const bool want_b3 = has_bias && up_bias.requires_grad();
        const bool want_w2 = down_weight.requires_grad();
        const bool want_b2 = has_bias && down_bias.requires_grad();
        Tensor dinput, dw1, db1, dw3, db3, dw2, db2;
        // With rows > 0 the kernel overwrites the matrix and input gradients in full; with
        // no rows every gradient stays zero.
        const auto buffer = [rows](const Shape& shape, const Device& device) {
            return rows > 0 ? Tensor::uninitialized(shape, DType::Float32, device)
                            : Tensor::zeros(shape, DType::Float32, device);
        };
        if (want_input) dinput = buffer(input.shape(), input.device());
        if (want_w1) dw1 = buffer(Shape{embed, hidden}, gate_weight.device());
        // Bias gradients are zero-filled whatever the row count, unlike the matrix buffers chosen
        // by buffer.
        if (want_b1) db1 = Tensor::zeros(Shape{hidden}, DType::Float32, gate_bias.device());
        if (want_w3) dw3 = buffer(Shape{embed, hidden}, up_weight.device());
        if (want_b3) db3 = Tensor::zeros(Shape{hidden}, DType::Float32, up_bias.device());
        if (want_w2) dw2 = buffer(Shape{hidden, embed}, down_weight.device());
        if (want_b2) db2 = Tensor::zeros(Shape{embed}, DType::Float32, down_bias.device());
        if (rows > 0) {
            // local is used when the cache offers no storage; it is then rebuilt on every run and
            // discarded at the end of this block.
            SwiGLUForwardValues local;
            SwiGLUForwardValues* kept = cache->values();
            SwiGLUForwardValues& fv = kept != nullptr ? *kept : local;
            if (!fv.ready) {
                recompute_swiglu_values(fv, input.data_as<float>(), gate_weight.data_as<float>(),
                                        has_bias ? gate_bias.data_as<float>() : nullptr, up_weight.data_as<float>(),
                                        has_bias ? up_bias.data_as<float>() : nullptr, down_weight.data_as<float>(),
                                        rows, embed, hidden);
            }
            // A null pointer tells the kernel that gradient is not wanted, so unwanted buffers are
            // neither allocated nor written.
            auto out = [](bool want, Tensor& t) { return want ? t.data_as<float>() : nullptr; };
            swiglu_backward_kernel(out(want_input, dinput), out(want_w1, dw1), out(want_b1, db1), out(want_w3, dw3),
                                   out(want_b3, db3), out(want_w2, dw2), out(want_b2, db2), input.data_as<float>(),
                                   grad.data_as<float>(), fv.gate_up.data(), fv.hidden.data(), fv.w2_t.data(),
                                   fv.w13_t.data(), rows, embed, hidden);
        }
        // Delivery order is fixed: input, then gate weight and bias, up weight and bias, down
        // weight and bias. With no rows, the zero-filled tensors are still delivered.
        if (want_input) deliver_gradient(input, dinput);
        if (want_w1) deliver_gradient(gate_weight, dw1);
        if (want_b1) deliver_gradient(gate_bias, db1);
        if (want_w3) deliver_gradient(up_weight, dw3);
        if (want_b3) deliver_gradient(up_bias, db3);
        if (want_w2) deliver_gradient(down_weight, dw2);
        if (want_b2) deliver_gradient(down_bias, db2);
    };
    return node;
}

}  // namespace

// Weights start as empty tensors; reset_parameters fills them before the constructor returns. The
// gradient flags are set first, so reset_parameters sees the finished parameter set.
SwiGLUFeedForward::SwiGLUFeedForward(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias)
    : embed_dim_(embed_dim), hidden_dim_(hidden_dim), has_bias_(has_bias) {
    if (embed_dim_ == 0) throw std::invalid_argument("SwiGLUFeedForward: embed_dim must be greater than zero");
    if (hidden_dim_ == 0) throw std::invalid_argument("SwiGLUFeedForward: hidden_dim must be greater than zero");
    gate_weight_ = Tensor::empty(Shape{embed_dim_, hidden_dim_}, DType::Float32, Device::cpu());
    up_weight_ = Tensor::empty(Shape{embed_dim_, hidden_dim_}, DType::Float32, Device::cpu());
    down_weight_ = Tensor::empty(Shape{hidden_dim_, embed_dim_}, DType::Float32, Device::cpu());
    gate_weight_.requires_grad_(true);
    up_weight_.requires_grad_(true);
    down_weight_.requires_grad_(true);
    if (has_bias_) {
        gate_bias_ = Tensor::zeros(Shape{hidden_dim_}, DType::Float32, Device::cpu());
        up_bias_ = Tensor::zeros(Shape{hidden_dim_}, DType::Float32, Device::cpu());
        down_bias_ = Tensor::zeros(Shape{embed_dim_}, DType::Float32, Device::cpu());
        gate_bias_.requires_grad_(true);
        up_bias_.requires_grad_(true);
        down_bias_.requires_grad_(true);
    }
    reset_parameters();
}

void SwiGLUFeedForward::reset_parameters() {
    // Runs the parameter check over every entry of parameter_table before anything is written.
    parameter_table(embed_dim_, hidden_dim_, has_bias_, check_parameters(*this, "SwiGLUFeedForward::reset_parameters"));
    // A fresh generator with a fixed seed on every call, so the same E and H always give the same
    // weights. Drawing gate, then up, then down decides which values each matrix receives.
    std::mt19937 generator(kSwiGLUInitSeed);
    const float bound = feed_forward_init_bound(embed_dim_, hidden_dim_);
    fill_uniform(gate_weight_, generator, bound);
    fill_uniform(up_weight_, generator, bound);
    fill_uniform(down_weight_, generator, bound);
    if (has_bias_) {
        fill_constant(gate_bias_, 0.0f);
        fill_constant(up_bias_, 0.0f);
        fill_constant(down_bias_, 0.0f);
    }
}

Tensor SwiGLUFeedForward::forward(const Tensor& input) const {
    const std::size_t rank = input.ndim();
    if (rank != 2 && rank != 3) throw std::runtime_error("SwiGLUFeedForward::forward: input must be 2D or 3D");
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("SwiGLUFeedForward::forward: only Float32 is currently supported");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("SwiGLUFeedForward::forward: only CPU device is currently supported");
    }
    const auto& dims = input.shape().dimensions();
    if (dims[rank - 1] != embed_dim_) {
        throw std::runtime_error("SwiGLUFeedForward::forward: input last dimension must be " +
                                 std::to_string(embed_dim_) + ", got " + std::to_string(dims[rank - 1]));
    }
    // Only the sequence dimension is rejected when zero. A [0, S, E] batch passes and gives rows =
    // 0, which the zero-filled output below covers.
    if (dims[rank - 2] == 0) {
        throw std::runtime_error("SwiGLUFeedForward::forward: sequence length must be greater than zero");
    }
    // Parameters can be replaced through the mutable accessors, so their shapes are rechecked on
    // each forward.
    parameter_table(embed_dim_, hidden_dim_, has_bias_, check_parameters(*this, "SwiGLUFeedForward::forward"));

    const std::size_t rows = input.numel() / embed_dim_;
    // The down projection overwrites every element.
    Tensor output = rows > 0 ? Tensor::uninitialized(input.shape(), DType::Float32, input.device())
                             : Tensor::zeros(input.shape(), DType::Float32, input.device());
    auto bias = [this](const Tensor& b) { return has_bias_ ? b.data_as<float>() : nullptr; };
    if (rows > 0) {
        swiglu_forward_kernel(output.data_as<float>(), input.data_as<float>(), gate_weight_.data_as<float>(),
                              bias(gate_bias_), up_weight_.data_as<float>(), bias(up_bias_),
                              down_weight_.data_as<float>(), bias(down_bias_), rows, embed_dim_, hidden_dim_);
    }
    // Without any gradient flag the output carries no node, and nothing from this call is kept
    // alive.
    const bool needs_node =
        input.requires_grad() || gate_weight_.requires_grad() || up_weight_.requires_grad() ||
        down_weight_.requires_grad() ||
        (has_bias_ && (gate_bias_.requires_grad() || up_bias_.requires_grad() || down_bias_.requires_grad()));
    if (needs_node) {
        output.set_grad_fn(make_swiglu_node(input, gate_weight_, gate_bias_, up_weight_, up_bias_, down_weight_,
                                            down_bias_, has_bias_, embed_dim_, hidden_dim_));
    }
    return output;
}

// Names come from parameter_table, so they follow the same order the parameter check uses.
std::vector<NamedParameter> SwiGLUFeedForward::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(embed_dim_, hidden_dim_, has_bias_, collect_parameters(*this, prefix, out));
    return out;
}

// Static, so shapes can be listed without building the block or allocating its weights.
std::vector<ParameterShape> SwiGLUFeedForward::parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim,
                                                              bool has_bias, const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(embed_dim, hidden_dim, has_bias, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri

#include "optim/sgd.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kavri {

SGD::SGD(float learning_rate, float momentum, float weight_decay)
    : learning_rate_(learning_rate), momentum_(momentum), weight_decay_(weight_decay) {
    check_settings(learning_rate, momentum, weight_decay);
}

void SGD::check_settings(float learning_rate, float momentum, float weight_decay) {
    require_positive(learning_rate, "SGD: learning_rate must be finite and greater than zero");
    require_unit_interval(momentum, "SGD: momentum must be in [0, 1)");
    require_non_negative(weight_decay, "SGD: weight_decay must be finite and non-negative");
}

void SGD::set_learning_rate(float value) {
    require_positive(value, "SGD::set_learning_rate: value must be finite and greater than zero");
    learning_rate_ = value;
}

void SGD::step() {
    for (Tensor* parameter : parameters_) {
        if (parameter == nullptr) throw std::runtime_error("SGD::step: null parameter");
        check_parameter(*parameter);
        if (!parameter->has_grad()) continue;

        const std::size_t n = parameter->numel();
        float* w = parameter->data_as<float>();
        const float* g = optim_detail::gradient_data(*parameter);
        const float lr = learning_rate_;
        const float decay = weight_decay_;

        if (momentum_ > 0.0f) {
            std::vector<float>& buffer = momentum_buffers_[parameter];
            if (buffer.size() != n) buffer.assign(n, 0.0f);
            float* v = buffer.data();
            const float mu = momentum_;
            for (std::size_t i = 0; i < n; ++i) {
                float d = g[i];
                if (decay != 0.0f) d = d + decay * w[i];  // decay uses the weight before this update
                v[i] = mu * v[i] + d;
                w[i] = w[i] - v[i] * lr;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                float d = g[i];
                if (decay != 0.0f) d = d + decay * w[i];
                w[i] = w[i] - d * lr;
            }
        }
    }
}

void SGD::save_state(std::ostream& out) const {
    using optim_detail::write_scalar_bytes;
    write_scalar_bytes(out, &learning_rate_, sizeof(float));
    write_scalar_bytes(out, &momentum_, sizeof(float));
    write_scalar_bytes(out, &weight_decay_, sizeof(float));
    const std::uint64_t count = parameters_.size();
    write_scalar_bytes(out, &count, sizeof(count));
    for (const Tensor* parameter : parameters_) {
        const auto found = momentum_buffers_.find(parameter);
        const std::uint8_t has_state = found != momentum_buffers_.end() ? 1 : 0;
        write_scalar_bytes(out, &has_state, sizeof(has_state));
        if (has_state != 0) optim_detail::write_float_vector(out, found->second);
    }
}

void SGD::load_state(std::istream& in) {
    optim_detail::StateReader reader(in);
    const float learning_rate = reader.read_scalar<float>();
    const float momentum = reader.read_scalar<float>();
    const float weight_decay = reader.read_scalar<float>();
    // A stream may never install settings the constructor refuses (a NaN or negative
    // learning rate would silently ruin every later step): checked before any is applied.
    check_settings(learning_rate, momentum, weight_decay);
    // Not transactional from here on: the settings stay even if the state below fails.
    learning_rate_ = learning_rate;
    momentum_ = momentum;
    weight_decay_ = weight_decay;
    const std::uint64_t count = reader.read_scalar<std::uint64_t>();
    if (count != parameters_.size()) throw std::runtime_error("SGD checkpoint parameter count mismatch");

    // The buffers are read and checked in full before any replaces the current ones: a
    // non-finite momentum would turn every weight it touches into NaN at the next step.
    std::unordered_map<const Tensor*, std::vector<float>> loaded;
    for (const Tensor* parameter : parameters_) {
        const std::uint8_t has_state = reader.read_scalar<std::uint8_t>();
        if (has_state == 0) continue;
        const std::uint64_t size = reader.read_scalar<std::uint64_t>();
        // Compared with the parameter before anything is allocated.
        if (parameter == nullptr || size != parameter->numel()) {
            throw std::runtime_error("SGD momentum buffer size mismatch");
        }
        std::vector<float> buffer = reader.read_float_values(size);
        for (const float v : buffer) {
            if (!std::isfinite(v)) throw std::runtime_error("SGD momentum buffer holds a non-finite value");
        }
        loaded[parameter] = std::move(buffer);
    }
    momentum_buffers_ = std::move(loaded);
}

}  // namespace kavri

#pragma once

#include <unordered_map>
#include <vector>

#include "optim/optimizer.h"

namespace kavri {

// Stochastic gradient descent with optional momentum and coupled L2 weight decay.
class SGD : public Optimizer {
public:
    SGD(float learning_rate, float momentum, float weight_decay);

    void step() override;
    const char* type_name() const override { return "SGD"; }
    void save_state(std::ostream& out) const override;
    void load_state(std::istream& in) override;
    float learning_rate() const override { return learning_rate_; }

    float momentum() const { return momentum_; }
    float weight_decay() const { return weight_decay_; }
    void set_learning_rate(float value);

private:
    // The constructor's range checks, also applied to settings read by load_state.
    static void check_settings(float learning_rate, float momentum, float weight_decay);

    float learning_rate_;
    float momentum_;
    float weight_decay_;
    // Keyed by the parameter's address; created by step() only while momentum > 0.
    std::unordered_map<const Tensor*, std::vector<float>> momentum_buffers_;
};

}  // namespace kavri

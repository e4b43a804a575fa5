#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "optim/optimizer.h"

namespace kavri {

// Adam with bias correction and L2 weight decay added to the gradient (not decoupled).
class Adam : public Optimizer {
public:
    struct State {
        std::vector<float> first_moment;
        std::vector<float> second_moment;
    };

    Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    void step() override;
    const char* type_name() const override { return "Adam"; }
    void save_state(std::ostream& out) const override;
    void load_state(std::istream& in) override;
    float learning_rate() const override { return learning_rate_; }

    float beta1() const { return beta1_; }
    float beta2() const { return beta2_; }
    float epsilon() const { return epsilon_; }
    float weight_decay() const { return weight_decay_; }
    std::uint64_t step_count() const { return step_count_; }
    void set_learning_rate(float value);

private:
    // The constructor's range checks, also applied to settings read by load_state.
    static void check_settings(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    float learning_rate_;
    float beta1_;
    float beta2_;
    float epsilon_;
    float weight_decay_;
    std::uint64_t step_count_ = 0;
    // Keyed by the parameter's address.
    std::unordered_map<const Tensor*, State> states_;
};

}  // namespace kavri

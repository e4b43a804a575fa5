#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/adam.h"
#include "optim/optimizer.h"

namespace kavri {

// The moment vectors of the Adam family (Adam, AdamW), keyed by the parameter's address,
// and their part of the state stream (Note [optimizer state stream]): count (u64), then
// per parameter a presence byte and the two moment vectors.
class AdamMoments {
public:
    // One parameter with the constants of its update.
    struct Update {
        Tensor* parameter;
        AdamScalars scalars;
    };
    // The updates of one step (Note [Adam element update]), each parameter listed once;
    // a parameter's moments start as zeros.
    void update(const std::vector<Update>& updates);
    void save(std::ostream& out, const std::vector<Tensor*>& parameters) const;
    // Everything is read and checked before the current moments are replaced, so a
    // refused stream leaves them as they were. `name` begins the messages ("Adam", ...).
    void load(optim_detail::StateReader& reader, const std::vector<Tensor*>& parameters, const std::string& name);

private:
    struct State {
        std::vector<float> first_moment;
        std::vector<float> second_moment;
    };
    std::unordered_map<const Tensor*, State> states_;
};

// Adam with bias correction and L2 weight decay added to the gradient (not decoupled).
class Adam : public Optimizer {
public:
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
    AdamMoments moments_;
};

}  // namespace kavri

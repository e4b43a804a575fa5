#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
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

// What Adam and AdamW share: learning rate, betas and epsilon (with one set of range
// checks), the step count and the moments, and the loop of a step.
class AdamFamily : public Optimizer {
public:
    float learning_rate() const override { return learning_rate_; }
    float beta1() const { return beta1_; }
    float beta2() const { return beta2_; }
    float epsilon() const { return epsilon_; }
    std::uint64_t step_count() const { return step_count_; }
    void set_learning_rate(float value);

protected:
    // `name` ("Adam", "AdamW") begins every message.
    AdamFamily(const char* name, float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    // The constructor's range checks, also applied to settings read by load_state:
    // learning_rate, beta1, beta2, epsilon, then weight_decay.
    void check_settings(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay) const;
    // The head of the state stream: learning_rate, beta1, beta2, epsilon, then the
    // weight decay given (f32 each).
    void write_settings(std::ostream& out, float weight_decay) const;
    struct Settings {
        float learning_rate, beta1, beta2, epsilon, weight_decay;
    };
    // Reads the head back and checks it before anything is applied.
    Settings read_settings(optim_detail::StateReader& reader) const;
    // Installs learning_rate, the betas and epsilon; the weight decay is the caller's.
    void apply_settings(const Settings& settings);
    // One step: the count advances (even when no parameter has a gradient), then every
    // registered parameter with a gradient is updated with the step's constants as
    // `adjust` sets them for it (Note [Adam element update]).
    template <class Adjust>
    void step_with(const Adjust& adjust);

    const char* name_;
    float learning_rate_;
    float beta1_;
    float beta2_;
    float epsilon_;
    std::uint64_t step_count_ = 0;
    AdamMoments moments_;
};

// Adam with bias correction and L2 weight decay added to the gradient (not decoupled).
class Adam : public AdamFamily {
public:
    Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    void step() override;
    const char* type_name() const override { return "Adam"; }
    void save_state(std::ostream& out) const override;
    void load_state(std::istream& in) override;

    float weight_decay() const { return weight_decay_; }

private:
    float weight_decay_;
};

template <class Adjust>
void AdamFamily::step_with(const Adjust& adjust) {
    step_count_ += 1;
    const AdamScalars scalars = AdamScalars::for_step(step_count_, beta1_, beta2_, learning_rate_, epsilon_);
    std::vector<AdamMoments::Update> updates;
    try {
        for (Tensor* parameter : parameters_) {
            if (parameter == nullptr) throw std::runtime_error(std::string(name_) + "::step: null parameter");
            check_parameter(*parameter);
            if (!parameter->has_grad()) continue;
            updates.push_back({parameter, scalars});
            adjust(*parameter, updates.back().scalars);
        }
    } catch (...) {
        // The parameters before the one refused are updated, as one by one.
        moments_.update(updates);
        throw;
    }
    moments_.update(updates);
}

}  // namespace kavri

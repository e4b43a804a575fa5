#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "optim/adam.h"
#include "optim/optimizer.h"

namespace kavri {

// Adam with decoupled weight decay (Note [Adam element update]) and parameter groups.
//
// Every parameter belongs to one group, and each group has its own weight decay. Group 0
// is the optimiser's own (weight_decay()); parameters registered with add_parameter(s)
// join it. add_parameter_group opens a further group, typically with decay 0 for the
// biases, norm scales and embeddings; add_parameters_decaying_matrices applies the
// common rule (matrices decay, vectors do not) to a list.
//
// State stream (Note [optimizer state stream]), little-endian: learning_rate, beta1,
// beta2, epsilon, weight_decay (f32 each); extra_groups (u64, the groups beyond group 0)
// and their weight decays (f32 each, in group order); then, as Adam's stream,
// step_count (u64), count (u64) and per parameter a presence byte and the two moment
// vectors. Group membership is structure, like the parameter list itself: the loading
// optimiser must have been set up with the same groups.
class AdamW : public AdamFamily {
public:
    AdamW(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);

    void step() override;
    const char* type_name() const override { return "AdamW"; }
    void save_state(std::ostream& out) const override;
    void load_state(std::istream& in) override;

    // Registers `parameters` as a new group with its own weight decay and returns the
    // group's index. Nothing is registered when a check fails: a null entry, a decay
    // that is negative or not finite, a parameter that fails the parameter check, or one
    // registered before (in any group). A tensor listed twice joins once.
    std::size_t add_parameter_group(const std::vector<Tensor*>& parameters, float weight_decay);
    // Registers `parameters` in the order given (with add_parameter_group's checks):
    // tensors of rank 2 and more join group 0, the others (biases, norm scales) a new
    // group without decay, whose index is returned.
    std::size_t add_parameters_decaying_matrices(const std::vector<Tensor*>& parameters);

    // Group 0's decay.
    float weight_decay() const { return group_decays_[0]; }
    std::size_t group_count() const { return group_decays_.size(); }
    float group_weight_decay(std::size_t group) const;
    // The group of a registered parameter.
    std::size_t parameter_group(const Tensor& parameter) const;

private:
    // The tensors of `parameters` not yet registered, each once, in order; throws (with
    // `where` as the message prefix) on a null entry, a failed parameter check or a
    // tensor registered before.
    std::vector<Tensor*> checked_new_parameters(const std::vector<Tensor*>& parameters, const std::string& where);

    std::vector<float> group_decays_;  // [group]; entry 0 is the constructor's weight_decay
    // Keyed by the parameter's address; a parameter absent here is in group 0.
    std::unordered_map<const Tensor*, std::size_t> groups_;
};

}  // namespace kavri

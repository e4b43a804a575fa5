/*
 * Implements AdamW's parameter groups, its step and its state stream on top of AdamFamily. The
 * registration methods validate the whole list first, then append to the shared parameters_ list
 * and record group membership in groups_; parameters left out of groups_ fall into group 0. At
 * each step the adjust callback looks up the parameter's group decay and sets the decoupled shrink
 * factor. The state stream inserts the extra groups' decays between the settings head and the step
 * count, and loading requires the same number of groups.
 */
#include "optim/adamw.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>


namespace kavri {

namespace {
constexpr const char* kDecayMessage = "AdamW: weight_decay must be finite and non-negative";
}  // namespace

AdamW::AdamW(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay)
    : AdamFamily("AdamW", learning_rate, beta1, beta2, epsilon, weight_decay), group_decays_{weight_decay} {}

std::size_t AdamW::add_parameter_group(const std::vector<Tensor*>& parameters, float weight_decay) {
    require_non_negative(weight_decay, "AdamW::add_parameter_group: weight_decay must be finite and non-negative");
    const std::vector<Tensor*> fresh = checked_new_parameters(parameters, "AdamW::add_parameter_group");
    // The new group's index is the count before the push; for example, with groups 0 and 1
    // existing, the call returns 2.
    const std::size_t group = group_decays_.size();
    group_decays_.push_back(weight_decay);
    for (Tensor* parameter : fresh) {
        parameters_.push_back(parameter);
        groups_[parameter] = group;
    }
    return group;
}

std::size_t AdamW::add_parameters_decaying_matrices(const std::vector<Tensor*>& parameters) {
    const std::vector<Tensor*> fresh = checked_new_parameters(parameters, "AdamW::add_parameters_decaying_matrices");
    const std::size_t group = group_decays_.size();
    // A new decay-free group is opened even when every parameter is a matrix, so the returned
    // index may have no members.
    group_decays_.push_back(0.0f);
    // Registered in the order given, so the state stream follows the caller's order.
    for (Tensor* parameter : fresh) {
        parameters_.push_back(parameter);
        // A tensor of rank 2 or more is left out of groups_, which puts it in group 0 with the
        // optimiser's decay. For example, a [64, 32] weight decays, while a [64] bias joins the
        // new group.
        if (parameter->ndim() < 2) groups_[parameter] = group;
    }
    return group;
}

std::vector<Tensor*> AdamW::checked_new_parameters(const std::vector<Tensor*>& parameters, const std::string& where) {
    // Every check runs before anything is registered, so a failed call changes nothing.
    std::vector<Tensor*> fresh;
    std::unordered_set<const Tensor*> seen;
    for (Tensor* parameter : parameters) {
        if (parameter == nullptr) throw std::invalid_argument(where + ": null parameter");
        check_parameter(*parameter);
        // Registered means present in parameters_, whichever group method or add_parameter call
        // put it there.
        if (std::find(parameters_.begin(), parameters_.end(), parameter) != parameters_.end()) {
            throw std::invalid_argument(where + ": parameter is already registered");
        }
        // A tensor repeated within this call is dropped rather than refused; its first occurrence
        // fixes the order.
        if (seen.insert(parameter).second) fresh.push_back(parameter);
    }
    return fresh;
}

float AdamW::group_weight_decay(std::size_t group) const {
    if (group >= group_decays_.size()) throw std::out_of_range("AdamW::group_weight_decay: group index out of range");
    return group_decays_[group];
}

std::size_t AdamW::parameter_group(const Tensor& parameter) const {
    // Membership is checked against parameters_ first, because absence from groups_ alone means
    // group 0, not unregistered.
    if (std::find(parameters_.begin(), parameters_.end(), &parameter) == parameters_.end()) {
        throw std::invalid_argument("AdamW::parameter_group: parameter is not registered");
    }
    const auto found = groups_.find(&parameter);
    return found == groups_.end() ? 0 : found->second;
}

void AdamW::step() {
    step_with([this](const Tensor& parameter, AdamScalars& scalars) {
        const auto group = groups_.find(&parameter);
        // Parameters registered through add_parameter(s) have no groups_ entry and take group 0's
        // decay.
        const float decay = group_decays_[group == groups_.end() ? 0 : group->second];
        // With decay 0, shrinks is false and shrink works out to exactly 1. For example, lr =
        // 0.001 and decay = 0.01 give shrink = 1 - 1e-5 = 0.99999, rounded once to float.
        scalars.shrinks = decay != 0.0f;
        // One rounding, as torch forms 1 - lr * decay in double before the multiply.
        scalars.shrink = static_cast<float>(1.0 - static_cast<double>(learning_rate_) * static_cast<double>(decay));
    });
}

void AdamW::save_state(std::ostream& out) const {
    using optim_detail::write_scalar_bytes;
    write_settings(out, group_decays_[0]);
    // group_decays_ always holds group 0, so this subtraction never wraps; a single-group
    // optimiser writes 0.
    const std::uint64_t extra_groups = group_decays_.size() - 1;
    write_scalar_bytes(out, &extra_groups, sizeof(extra_groups));
    for (std::size_t group = 1; group < group_decays_.size(); ++group) {
        write_scalar_bytes(out, &group_decays_[group], sizeof(float));
    }
    write_scalar_bytes(out, &step_count_, sizeof(step_count_));
    moments_.save(out, parameters_);
}

void AdamW::load_state(std::istream& in) {
    optim_detail::StateReader reader(in);
    const Settings settings = read_settings(reader);
    const std::uint64_t extra_groups = reader.read_scalar<std::uint64_t>();
    // Checked against the current groups before anything is applied; membership itself is not
    // stored in the stream.
    if (extra_groups != group_decays_.size() - 1) throw std::runtime_error("AdamW checkpoint group count mismatch");
    std::vector<float> decays{settings.weight_decay};
    for (std::uint64_t group = 0; group < extra_groups; ++group) {
        decays.push_back(reader.read_scalar<float>());
        // Each extra decay gets the same check as add_parameter_group's argument; group 0's decay
        // was already checked in read_settings.
        require_non_negative(decays.back(), kDecayMessage);
    }
    // Every setting is checked before any is applied; not transactional from here on.
    apply_settings(settings);
    group_decays_ = std::move(decays);
    step_count_ = reader.read_scalar<std::uint64_t>();
    moments_.load(reader, parameters_, "AdamW");
}

}  // namespace kavri

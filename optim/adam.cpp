/*
 * Implements the Adam family's settings handling, the shared moment store, and Adam's step and
 * state stream. The AdamFamily constructor and read_settings run the same range checks. step_with,
 * in the header, gathers every parameter with a gradient into AdamMoments::update, which creates
 * zero moments on first use and runs adam_update over all parameters as one concatenated range.
 * save_state writes the settings head, the step count and then the moments in registration order.
 * load_state reads them back in that same order, so the parameter list must match the one that was
 * saved.
 */
#include "optim/adam.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "core/parallel.h"

namespace kavri {

namespace {
constexpr std::size_t kElementGrain = 16384;  // parameter elements worth a thread
}  // namespace

AdamFamily::AdamFamily(const char* name, float learning_rate, float beta1, float beta2, float epsilon,
                       float weight_decay)
    : name_(name), learning_rate_(learning_rate), beta1_(beta1), beta2_(beta2), epsilon_(epsilon) {
    // The weight decay is only range-checked here; each subclass stores it itself (Adam in
    // weight_decay_, AdamW as group 0's decay).
    check_settings(learning_rate, beta1, beta2, epsilon, weight_decay);
}

void AdamFamily::check_settings(float learning_rate, float beta1, float beta2, float epsilon,
                                float weight_decay) const {
    // name_ is copied into a std::string so each message can be built with +; each c_str pointer
    // stays valid for the call it is passed to.
    const std::string name(name_);
    require_positive(learning_rate, (name + ": learning_rate must be finite and greater than zero").c_str());
    require_unit_interval(beta1, (name + ": beta1 must be in [0, 1)").c_str());
    require_unit_interval(beta2, (name + ": beta2 must be in [0, 1)").c_str());
    require_positive(epsilon, (name + ": epsilon must be finite and greater than zero").c_str());
    require_non_negative(weight_decay, (name + ": weight_decay must be finite and non-negative").c_str());
}

void AdamFamily::set_learning_rate(float value) {
    // Only the learning rate can change after construction; the betas and epsilon change only
    // through apply_settings during a load.
    require_positive(value,
                     (std::string(name_) + "::set_learning_rate: value must be finite and greater than zero").c_str());
    learning_rate_ = value;
}

void AdamFamily::write_settings(std::ostream& out, float weight_decay) const {
    using optim_detail::write_scalar_bytes;
    // The order must match read_settings. Each float goes out as its raw in-memory bytes.
    write_scalar_bytes(out, &learning_rate_, sizeof(float));
    write_scalar_bytes(out, &beta1_, sizeof(float));
    write_scalar_bytes(out, &beta2_, sizeof(float));
    write_scalar_bytes(out, &epsilon_, sizeof(float));
    write_scalar_bytes(out, &weight_decay, sizeof(float));
}

AdamFamily::Settings AdamFamily::read_settings(optim_detail::StateReader& reader) const {
    Settings s{};
    s.learning_rate = reader.read_scalar<float>();
    s.beta1 = reader.read_scalar<float>();
    s.beta2 = reader.read_scalar<float>();
    s.epsilon = reader.read_scalar<float>();
    s.weight_decay = reader.read_scalar<float>();
    // A stream may never install settings the constructor refuses (lr = NaN, or beta2 = 1
    // with epsilon = 0, would silently fill the weights with non-finite values).
    check_settings(s.learning_rate, s.beta1, s.beta2, s.epsilon, s.weight_decay);
    return s;
}

void AdamFamily::apply_settings(const Settings& settings) {
    // The weight decay is not installed here. Adam copies it into weight_decay_, and AdamW puts it
    // into group_decays_, after this call.
    learning_rate_ = settings.learning_rate;
    beta1_ = settings.beta1;
    beta2_ = settings.beta2;
    epsilon_ = settings.epsilon;
}

Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay)
    : AdamFamily("Adam", learning_rate, beta1, beta2, epsilon, weight_decay), weight_decay_(weight_decay) {}

void AdamMoments::update(const std::vector<Update>& updates) {
    // One parameter's pointers into its weights, moments and gradient, plus where its elements
    // begin in the concatenated range that for_spans splits.
    struct Run {
        float* w;
        float* m;
        float* v;
        const float* g;
        std::size_t n;
        std::size_t offset;  // of its first element in the runs laid end to end
        const AdamScalars* scalars;
    };
    std::vector<Run> runs;
    runs.reserve(updates.size());
    std::size_t total = 0;
    for (const Update& update : updates) {
        Tensor& parameter = *update.parameter;
        const std::size_t n = parameter.numel();
        const float* g = optim_detail::gradient_data(parameter);
        // operator[] creates an empty State the first time a parameter is seen. Whenever the
        // moment size differs from numel (on the first step, or after the parameter's element
        // count changes), both moments are reset to zero.
        State& state = states_[&parameter];
        if (state.first_moment.size() != n) {
            state.first_moment.assign(n, 0.0f);
            state.second_moment.assign(n, 0.0f);
        }
        // These pointers stay valid while later parameters insert into states_, because
        // unordered_map keeps element references across rehashing and no moment vector is resized
        // after this point. The scalars pointer refers into the caller's updates, which outlive
        // this call.
        runs.push_back(Run{parameter.data_as<float>(), state.first_moment.data(), state.second_moment.data(), g, n,
                           total, &update.scalars});
        total += n;
    }
    // Elements are independent outputs (Note [deterministic threads]). The parameters are
    // split as one range laid end to end, so that the many small ones (biases, norm
    // scales) share a parallel pass instead of each running alone on the caller.
    parallel::for_spans(runs, total, kElementGrain, 16, [](const Run& run, std::size_t lo, std::size_t hi) {
        // lo and hi are positions inside this one run, as the pointer offsets show, so each call
        // touches only that parameter's arrays.
        adam_update(run.w + lo, run.m + lo, run.v + lo, run.g + lo, hi - lo, *run.scalars);
    });
}

void AdamMoments::save(std::ostream& out, const std::vector<Tensor*>& parameters) const {
    using optim_detail::write_scalar_bytes;
    // count is written even for an empty list, so zero parameters produce count 0 alone.
    const std::uint64_t count = parameters.size();
    write_scalar_bytes(out, &count, sizeof(count));
    for (const Tensor* parameter : parameters) {
        const auto found = states_.find(parameter);
        // A parameter never updated (it had no gradient at any step) has no entry and is written
        // as a 0 byte with no vectors.
        const std::uint8_t has_state = found != states_.end() ? 1 : 0;
        write_scalar_bytes(out, &has_state, sizeof(has_state));
        if (has_state == 0) continue;
        optim_detail::write_float_vector(out, found->second.first_moment);
        optim_detail::write_float_vector(out, found->second.second_moment);
    }
}

void AdamMoments::load(optim_detail::StateReader& reader, const std::vector<Tensor*>& parameters,
                       const std::string& name) {
    const std::uint64_t count = reader.read_scalar<std::uint64_t>();
    // Moments are matched to parameters by position in the list, not by identity, so the counts
    // must agree.
    if (count != parameters.size()) throw std::runtime_error(name + " checkpoint parameter count mismatch");

    // A NaN or infinite moment, or a negative second moment (whose square root is NaN),
    // would turn every weight it touches into NaN at the next step.
    const std::string size_mismatch = name + " optimizer state size mismatch";
    std::unordered_map<const Tensor*, State> loaded;
    for (const Tensor* parameter : parameters) {
        const std::uint8_t has_state = reader.read_scalar<std::uint8_t>();
        if (has_state == 0) continue;
        // A null registered entry expects 0 elements, but it is refused below as soon as the
        // stream gives it state.
        const std::size_t expected = parameter != nullptr ? parameter->numel() : 0;
        // Each count is compared with the parameter before anything is allocated.
        const std::uint64_t first_size = reader.read_scalar<std::uint64_t>();
        if (parameter == nullptr || first_size != expected) throw std::runtime_error(size_mismatch);
        State state;
        state.first_moment = reader.read_float_values(first_size);
        const std::uint64_t second_size = reader.read_scalar<std::uint64_t>();
        if (second_size != expected) throw std::runtime_error(size_mismatch);
        state.second_moment = reader.read_float_values(second_size);
        for (const float m : state.first_moment) {
            if (!std::isfinite(m)) throw std::runtime_error(name + " optimizer state holds a non-finite first moment");
        }
        for (const float v : state.second_moment) {
            if (!std::isfinite(v)) throw std::runtime_error(name + " optimizer state holds a non-finite second moment");
            if (v < 0.0f) throw std::runtime_error(name + " optimizer state holds a negative second moment");
        }
        // A parameter whose presence byte is 0 gets no entry here, so its moments restart from
        // zero at its next update.
        loaded[parameter] = std::move(state);
    }
    // Replacing the whole map also drops moments for parameters that had state before the load but
    // none in the stream.
    states_ = std::move(loaded);
}

void Adam::step() {
    // Adam uses one weight decay for every parameter; the other per-step constants come from
    // AdamScalars::for_step in step_with.
    step_with([this](const Tensor&, AdamScalars& scalars) { scalars.weight_decay = weight_decay_; });
}

void Adam::save_state(std::ostream& out) const {
    write_settings(out, weight_decay_);
    // The step count sits between the settings head and the moments, the order load_state reads
    // back.
    optim_detail::write_scalar_bytes(out, &step_count_, sizeof(step_count_));
    moments_.save(out, parameters_);
}

void Adam::load_state(std::istream& in) {
    optim_detail::StateReader reader(in);
    const Settings settings = read_settings(reader);
    // Not transactional from here on: the settings stay even if the state below fails.
    apply_settings(settings);
    weight_decay_ = settings.weight_decay;
    // The count is overwritten before moments_.load. If that load throws, the count from the
    // stream stays while the moments keep their old values.
    step_count_ = reader.read_scalar<std::uint64_t>();
    moments_.load(reader, parameters_, "Adam");
}

}  // namespace kavri

#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <vector>

#include "core/tensor.h"

namespace kavri {

// Base of the optimisers. Holds non-owning pointers to the parameters it updates, in
// registration order; that order drives every per-parameter loop and the state stream.
// The caller keeps the tensors alive and in place for the optimiser's lifetime.
class Optimizer {
public:
    virtual ~Optimizer();

    virtual void step() = 0;
    // "SGD" or "Adam"; checkpoints store and compare it.
    virtual const char* type_name() const = 0;
    // Note [optimizer state stream]: hyperparameters, then per registered parameter a
    // presence byte and the state vectors (u64 count + binary32 values), little-endian.
    virtual void save_state(std::ostream& out) const = 0;
    virtual void load_state(std::istream& in) = 0;
    virtual float learning_rate() const = 0;

    // Registers a parameter once; a tensor already registered is ignored.
    void add_parameter(Tensor& parameter);
    void add_parameters(const std::vector<Tensor*>& parameters);
    std::size_t parameter_count() const { return parameters_.size(); }
    const std::vector<Tensor*>& parameters() const { return parameters_; }
    std::vector<Tensor*>& parameters() { return parameters_; }
    void zero_grad();

protected:
    Optimizer() = default;

    // The parameter check shared by registration and every update.
    static void check_parameter(const Tensor& parameter);
    // Hyperparameter range checks shared by the optimisers; each throws
    // std::invalid_argument with `message`, and NaN fails all of them.
    static void require_positive(float value, const char* message);       // finite and > 0
    static void require_non_negative(float value, const char* message);   // finite and >= 0
    static void require_unit_interval(float value, const char* message);  // in [0, 1)

    std::vector<Tensor*> parameters_;
};

namespace optim_detail {

// Helpers for the state stream shared by SGD and Adam (not part of the public API).
void write_scalar_bytes(std::ostream& out, const void* data, std::size_t size);
void write_float_vector(std::ostream& out, const std::vector<float>& values);

// Reads the state stream. On a seekable stream every read is checked against the bytes
// the stream still holds, so a crafted count never leads to a huge allocation or a read
// past the end (Note [hostile files] in core/file_io.h).
class StateReader {
public:
    explicit StateReader(std::istream& in);
    // Scalars, presence bytes and vector counts: "Failed to read optimizer checkpoint state".
    void read_scalar_bytes(void* data, std::size_t size);
    template <typename T>
    T read_scalar() {
        T value{};
        read_scalar_bytes(&value, sizeof(T));
        return value;
    }
    // Reads `count` binary32 values after the caller has validated `count` against the
    // parameter's element count: "Failed to read optimizer vector" when they are not there.
    std::vector<float> read_float_values(std::uint64_t count);

private:
    bool read_raw(void* data, std::size_t size);

    std::istream& in_;
    bool bounded_;
    std::uint64_t remaining_;
};

// Elements of a gradient that the update reads; guards against a gradient that was
// replaced through the mutable grad() accessor by one of another size or type.
const float* gradient_data(const Tensor& parameter);

}  // namespace optim_detail

}  // namespace kavri

/*
 * Implements the Optimizer base's parameter registration and checks, gradient clearing, and the
 * optim_detail helpers that write and read the binary state stream. Registered parameters are held
 * as raw pointers in parameters_, which subclasses step over and save in order. StateReader wraps
 * an input stream. When the stream can report its position, it tracks the bytes remaining, so
 * counts read from the stream cannot request more data than is there.
 */
#include "optim/optimizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/checks.h"
#include "core/file_io.h"
#include "core/parallel.h"

namespace kavri {

namespace {

constexpr std::size_t kZeroGrain = 32768;  // gradient elements worth a thread's clearing

}  // namespace

Optimizer::~Optimizer() = default;

void Optimizer::check_parameter(const Tensor& parameter) {
    // The checks run in this order, so an empty tensor is reported as empty even if its dtype or
    // device is also wrong.
    if (parameter.empty()) throw std::invalid_argument("Optimizer: parameter tensor is empty");
    if (parameter.dtype() != DType::Float32) {
        throw std::runtime_error("Optimizer: only Float32 parameters are supported");
    }
    if (!parameter.device().is_cpu()) {
        throw std::runtime_error("Optimizer: only CPU parameters are currently supported");
    }
    if (!parameter.requires_grad()) throw std::runtime_error("Optimizer: parameter must require gradients");
}

void Optimizer::require_positive(float value, const char* message) {
    // Written as !(finite && > 0) so NaN, which fails every comparison, is refused too; the two
    // checks below follow the same pattern.
    if (!(std::isfinite(value) && value > 0.0f)) throw std::invalid_argument(message);
}

void Optimizer::require_non_negative(float value, const char* message) {
    if (!(std::isfinite(value) && value >= 0.0f)) throw std::invalid_argument(message);
}

void Optimizer::require_unit_interval(float value, const char* message) {
    if (!(std::isfinite(value) && value >= 0.0f && value < 1.0f)) throw std::invalid_argument(message);
}

void Optimizer::add_parameter(Tensor& parameter) {
    check_parameter(parameter);
    // Registering the same tensor again is ignored here, whereas AdamW's group methods throw on
    // it.
    if (std::find(parameters_.begin(), parameters_.end(), &parameter) != parameters_.end()) return;
    parameters_.push_back(&parameter);
}

void Optimizer::add_parameters(const std::vector<Tensor*>& parameters) {
    // Entries before a null one stay registered, since each is checked and added in turn.
    for (Tensor* parameter : parameters) {
        if (parameter == nullptr) throw std::invalid_argument("Optimizer::add_parameters: null parameter");
        add_parameter(*parameter);
    }
}

void Optimizer::zero_grad() {
    // The gradients are laid end to end and cleared in one parallel pass (elements are
    // independent outputs), so that the many small ones share it with the large ones.
    struct Span {
        float* values;
        std::size_t n;
        std::size_t offset;  // of its first element in the spans laid end to end
    };
    std::vector<Span> spans;
    spans.reserve(parameters_.size());
    std::size_t total = 0;
    const auto clear = [&] {
        parallel::for_spans(spans, total, kZeroGrain, 16, [](const Span& span, std::size_t lo, std::size_t hi) {
            std::fill(span.values + lo, span.values + hi, 0.0f);
        });
    };
    for (Tensor* parameter : parameters_) {
        if (parameter == nullptr || !parameter->has_grad()) continue;
        Tensor& gradient = parameter->grad();
        if (gradient.dtype() != DType::Float32) {
            // Those before it are cleared, as one at a time would have; then its own error.
            clear();
            parameter->zero_grad();
        }
        float* values = gradient.data_as<float>();
        // A gradient without storage or with no elements adds no span, so total counts only
        // elements that exist.
        if (values == nullptr || gradient.numel() == 0) continue;
        // offset is total before this gradient is added; for example, gradients of 3 and 5
        // elements get offsets 0 and 3, with total 8.
        spans.push_back(Span{values, gradient.numel(), total});
        total += gradient.numel();
    }
    clear();
}

namespace optim_detail {

void write_scalar_bytes(std::ostream& out, const void* data, std::size_t size) {
    // Bytes are written as they lie in memory, so the stream uses the host's byte order.
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // The OS's reason, when the stream knows it, follows the message (write_failure_reason).
    if (out.fail() || out.bad()) {
        throw std::runtime_error("Failed to write optimizer checkpoint state" + write_failure_reason(out));
    }
}

void write_float_vector(std::ostream& out, const std::vector<float>& values) {
    const std::uint64_t count = values.size();
    write_scalar_bytes(out, &count, sizeof(count));
    // An empty vector is just the count 0, with no data write.
    if (count == 0) return;
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    if (out.fail() || out.bad()) throw std::runtime_error("Failed to write optimizer vector" + write_failure_reason(out));
}

StateReader::StateReader(std::istream& in) : in_(in), bounded_(false), remaining_(0) {
    // A stream that cannot tell its position (a pipe) is read unbounded; counts are
    // still checked against the parameters' sizes before anything is allocated.
    if (in_ && in_.tellg() != std::istream::pos_type(-1)) {
        bounded_ = true;
        remaining_ = stream_remaining(in_);
    }
}

bool StateReader::read_raw(void* data, std::size_t size) {
    // In bounded mode a request larger than what is left fails without reading and sets failbit,
    // ending the same way as a short read.
    if (bounded_ && size > remaining_) {
        in_.setstate(std::ios::failbit);
        return false;
    }
    // A zero-size read succeeds unless the stream has already failed.
    if (size == 0) return !(in_.fail() || in_.bad());
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // gcount catches a short read even when the stream flags no error.
    if (in_.fail() || in_.bad() || static_cast<std::size_t>(in_.gcount()) != size) return false;
    if (bounded_) remaining_ -= size;
    return true;
}

void StateReader::read_scalar_bytes(void* data, std::size_t size) {
    if (!read_raw(data, size)) throw std::runtime_error("Failed to read optimizer checkpoint state");
}

std::vector<float> StateReader::read_float_values(std::uint64_t count) {
    // Compared as count > remaining / 4 rather than count * 4 > remaining, so a huge count cannot
    // overflow the multiply. For example, with 10 bytes left, a count of 3 is refused because 10 /
    // 4 = 2.
    if (bounded_ && count > remaining_ / sizeof(float)) {
        in_.setstate(std::ios::failbit);
        throw std::runtime_error("Failed to read optimizer vector");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (count != 0 && !read_raw(values.data(), values.size() * sizeof(float))) {
        throw std::runtime_error("Failed to read optimizer vector");
    }
    return values;
}

const float* gradient_data(const Tensor& parameter) {
    const Tensor& gradient = parameter.grad();
    // The gradient must be a Float32 buffer with the parameter's element count, because
    // AdamMoments::update reads numel() floats through the returned pointer.
    KAVRI_INVARIANT(gradient.dtype() == DType::Float32 && gradient.numel() == parameter.numel() &&
                    gradient.has_storage());
    return gradient.data_as<float>();
}

}  // namespace optim_detail

}  // namespace kavri

/*
 * Helpers for the layer tests: they build float and integer tensors from literal values or seeded
 * random data, compare results either bit for bit or within a tolerance, and estimate gradients by
 * central differences in double precision. The comparison helpers report through gtest rather than
 * throwing. Each one scans all elements and then makes a single expectation that names the first
 * or worst element, so one bad tensor yields one readable failure. The helpers share no state, and
 * none of them needs to be called in a particular order.
 */
#pragma once

// Helpers shared by the layer tests: tensor construction, deterministic test data,
// bit-exact and tolerance comparisons that report the largest difference, and central
// finite differences in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "autograd/autograd.h"
#include "core/tensor.h"

namespace nn_test {

// The tensor starts as zeros, so an empty values list leaves it all zero. The size check is EXPECT
// rather than ASSERT, so a mismatch is reported and construction still goes on.
inline kavri::Tensor make_tensor(const kavri::Shape& shape, const std::vector<float>& values) {
    kavri::Tensor t = kavri::Tensor::zeros(shape);
    EXPECT_EQ(values.size(), t.numel());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(float));
    return t;
}

// Same as make_tensor, but for Int64 ids, with each element copied as 8 bytes.
inline kavri::Tensor make_ids64(const kavri::Shape& shape, const std::vector<std::int64_t>& values) {
    kavri::Tensor t = kavri::Tensor::zeros(shape, kavri::DType::Int64);
    EXPECT_EQ(values.size(), t.numel());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(std::int64_t));
    return t;
}

// Same again for Int32 ids, with 4-byte elements.
inline kavri::Tensor make_ids32(const kavri::Shape& shape, const std::vector<std::int32_t>& values) {
    kavri::Tensor t = kavri::Tensor::zeros(shape, kavri::DType::Int32);
    EXPECT_EQ(values.size(), t.numel());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(std::int32_t));
    return t;
}

// Uniform values in [lo, hi) from a seeded generator (test data only).
inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // A fixed seed gives the same sequence on every run, so tests that use these values are
    // repeatable.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

inline kavri::Tensor random_tensor(const kavri::Shape& shape, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    return make_tensor(shape, random_values(shape.numel(), seed, lo, hi));
}

// ASSERT_EQ returns from this void function on a size mismatch, so the copy below only runs when
// the sizes agree.
inline void fill(kavri::Tensor& t, const std::vector<float>& values) {
    ASSERT_EQ(values.size(), t.numel());
    std::memcpy(t.data(), values.data(), values.size() * sizeof(float));
}

inline std::vector<float> values_of(const kavri::Tensor& t) {
    const float* p = t.data_as<float>();
    return std::vector<float>(p, p + t.numel());
}

// Copying through memcpy gives the exact bit pattern, which tells -0.0 from 0.0 and keeps NaN
// payloads.
inline std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Bit-for-bit equality; reports the number of differing elements, the first one and the
// largest difference.
inline void expect_bits_equal(const float* actual, const float* expected, std::size_t n, const std::string& label) {
    std::size_t mismatches = 0;
    // first starts at n and means "no mismatch yet"; the message below prints 0 for the values
    // when it was never set.
    std::size_t first = n;
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Two NaNs count as equal whatever their bits, while 0.0 and -0.0 differ because their
        // bits differ.
        const bool same = bits(actual[i]) == bits(expected[i]) || (std::isnan(actual[i]) && std::isnan(expected[i]));
        if (!same) {
            if (mismatches == 0) first = i;
            ++mismatches;
            largest = std::max(largest, std::fabs(static_cast<double>(actual[i]) - expected[i]));
        }
    }
    EXPECT_EQ(mismatches, 0u) << label << ": " << mismatches << " of " << n << " elements differ; first at " << first
                              << " (got " << (first < n ? actual[first] : 0.0f) << ", expected "
                              << (first < n ? expected[first] : 0.0f) << "), largest difference " << largest;
}

// Checks the element count first, so the pointer version never reads past either buffer.
inline void expect_bits_equal(const kavri::Tensor& actual, const std::vector<float>& expected,
                              const std::string& label) {
    ASSERT_EQ(actual.numel(), expected.size()) << label;
    expect_bits_equal(actual.data_as<float>(), expected.data(), expected.size(), label);
}

// |actual - expected| <= atol + rtol * |expected| everywhere; reports the worst element.
inline void expect_close(const std::vector<float>& actual, const std::vector<double>& expected, double atol,
                         double rtol, const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    // The element reported is the one that most exceeds its allowance, which need not have the
    // largest absolute difference. For example, with atol 1e-3 and rtol 1e-2, an expected value of
    // 2.0 is allowed 0.021.
    double worst_excess = 0.0;
    double largest = 0.0;
    std::size_t worst = 0;
    bool failed = false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double diff = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        largest = std::max(largest, diff);
        const double excess = diff - (atol + rtol * std::fabs(expected[i]));
        // Writing !(excess <= 0) makes a NaN difference count as a failure, since any comparison
        // with NaN is false.
        if (!(excess <= 0.0) && (!failed || excess > worst_excess)) {
            failed = true;
            worst_excess = excess;
            worst = i;
        }
    }
    EXPECT_FALSE(failed) << label << ": element " << worst << " is " << actual[worst] << ", expected "
                         << expected[worst] << "; largest difference " << largest;
}

// Central differences of a double-precision function at x: (f(x + h e_i) - f(x - h e_i)) / 2h.
inline std::vector<double> central_differences(const std::function<double(const std::vector<double>&)>& f,
                                               std::vector<double> x, double h = 1e-6) {
    // x is taken by value, so each coordinate can be nudged and put back without touching the
    // caller's vector. For f = x0 squared at x0 = 3, the result is (9 + 6h - (9 - 6h)) / 2h = 6.
    std::vector<double> grad(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double keep = x[i];
        x[i] = keep + h;
        const double up = f(x);
        x[i] = keep - h;
        const double down = f(x);
        // Restoring the coordinate before moving to the next one means each derivative moves only
        // one coordinate away from the original point.
        x[i] = keep;
        grad[i] = (up - down) / (2.0 * h);
    }
    return grad;
}

inline std::vector<double> to_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// Runs `call` and checks that it throws exactly `Expected` with message `message`.
template <class Expected, class Call>
void expect_throw_message(Call&& call, const std::string& message, const std::string& label = "") {
    // If call returns normally, the failure below is recorded. An exception that is not derived
    // from std::exception is not caught here and leaves the function.
    try {
        call();
        ADD_FAILURE() << label << ": expected an exception with message \"" << message << "\"";
    } catch (const Expected& e) {
        // The catch also matches subclasses of Expected, so the exact type is checked separately.
        EXPECT_TRUE(typeid(e) == typeid(Expected)) << label << ": thrown type is a subclass: " << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), message) << label;
    } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": wrong exception type, message \"" << e.what() << "\"";
    }
}

}  // namespace nn_test

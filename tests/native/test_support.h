#pragma once

// Helpers shared by the native tests: exact exception checks, tensor construction and
// reading, deterministic test data, bit-exact and tolerance comparisons that report the
// largest difference, central finite differences in double precision, a plain dense
// reference, scratch directories with whole-file reads and writes, the table and
// truncation checks of the file loaders, and saved optimiser states.

#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/tensor.h"
#include "core/parallel.h"

namespace testsupport {

// True in the sanitizer stage (scripts/sanitize.sh), where a request for an impossible
// allocation is reported as an error by the sanitizer instead of failing with bad_alloc.
inline bool sanitized_build() { return std::getenv("ZAZEDURU_SANITIZED") != nullptr; }

// ---- exceptions -------------------------------------------------------------------

// Readable name of a type, for failure messages.
inline std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

namespace throws_detail {

// Runs `call`; succeeds when it throws an exception whose dynamic type is exactly `E`
// (a subclass does not count) and whose message passes `accept`. `want` describes the
// expected message in the failure text.
template <class E, class Call, class Accept>
::testing::AssertionResult throws_exactly_if(Call&& call, const std::string& want, Accept accept) {
    static_assert(std::is_base_of<std::exception, E>::value, "the expected type must derive from std::exception");
    const std::string expected = type_name(typeid(E));
    try {
        call();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(E)) {
            return ::testing::AssertionFailure() << "expected " << expected << " with " << want << ", got "
                                                 << type_name(typeid(e)) << " with message \"" << e.what() << "\"";
        }
        if (!accept(std::string(e.what()))) {
            return ::testing::AssertionFailure() << "expected " << expected << " with " << want << ", got message \""
                                                 << e.what() << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (...) {
        return ::testing::AssertionFailure() << "expected " << expected << " with " << want
                                             << ", got an exception not derived from std::exception";
    }
    return ::testing::AssertionFailure() << "expected " << expected << " with " << want << ", nothing was thrown";
}

}  // namespace throws_detail

// Runs `call` and requires an exception of exactly type `E` (not a subclass) whose
// message is exactly `message`. For ASSERT_TRUE / EXPECT_TRUE where the caller wants
// to add context or stop at the first failure.
template <class E, class Call>
::testing::AssertionResult throws_exactly(Call&& call, const std::string& message) {
    return throws_detail::throws_exactly_if<E>(std::forward<Call>(call), "message \"" + message + "\"",
                                        [&](const std::string& what) { return what == message; });
}

// As throws_exactly, for checks where only the start of the message is fixed.
template <class E, class Call>
::testing::AssertionResult throws_exactly_with_prefix(Call&& call, const std::string& prefix) {
    return throws_detail::throws_exactly_if<E>(std::forward<Call>(call), "a message starting \"" + prefix + "\"",
                                        [&](const std::string& what) { return what.rfind(prefix, 0) == 0; });
}

// Runs `call` and checks that it throws exactly `E` with message `message`; a failure is
// reported at the caller's line, with `label` when one is given.
template <class E, class Call>
void expect_throw(Call&& call, const std::string& message, const std::string& label = std::string(),
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    const ::testing::AssertionResult result = throws_exactly<E>(std::forward<Call>(call), message);
    if (!result) ADD_FAILURE_AT(file, line) << (label.empty() ? "" : label + ": ") << result.message();
}

// ---- tensors ----------------------------------------------------------------------

// A Float32 tensor of `shape` holding `values` in row-major order.
inline kavri::Tensor make_tensor(const kavri::Shape& shape, const std::vector<float>& values,
                                 bool requires_grad = false) {
    kavri::Tensor t = kavri::Tensor::zeros(shape);
    EXPECT_EQ(values.size(), t.numel()) << "test data does not fit " << shape.to_string();
    if (values.size() == t.numel() && !values.empty()) std::memcpy(t.data(), values.data(), t.nbytes());
    if (requires_grad) t.requires_grad_(true);
    return t;
}

inline kavri::Tensor make_ids64(const kavri::Shape& shape, const std::vector<std::int64_t>& values) {
    kavri::Tensor t = kavri::Tensor::zeros(shape, kavri::DType::Int64);
    EXPECT_EQ(values.size(), t.numel()) << "test data does not fit " << shape.to_string();
    if (values.size() == t.numel() && !values.empty()) std::memcpy(t.data(), values.data(), t.nbytes());
    return t;
}

inline kavri::Tensor make_ids32(const kavri::Shape& shape, const std::vector<std::int32_t>& values) {
    kavri::Tensor t = kavri::Tensor::zeros(shape, kavri::DType::Int32);
    EXPECT_EQ(values.size(), t.numel()) << "test data does not fit " << shape.to_string();
    if (values.size() == t.numel() && !values.empty()) std::memcpy(t.data(), values.data(), t.nbytes());
    return t;
}

// Overwrites a Float32 tensor's elements with `values`.
inline void fill(kavri::Tensor& t, const std::vector<float>& values) {
    ASSERT_EQ(values.size(), t.numel());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(float));
}

// The elements of a contiguous tensor, read as T (the caller names the element type).
template <class T = float>
std::vector<T> values_of(const kavri::Tensor& t) {
    const T* p = t.data_as<T>();
    return std::vector<T>(p, p + t.numel());
}

// Uniform values in [lo, hi) from a fresh generator seeded with `seed` (test data only).
inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// A tensor of uniform values in [lo, hi) from a fresh generator seeded with `seed`.
inline kavri::Tensor random_tensor(const kavri::Shape& shape, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    return make_tensor(shape, random_values(shape.numel(), seed, lo, hi));
}

// A tensor of uniform values drawn from a generator the caller keeps drawing from; note
// the wider default range [-2, 2).
inline kavri::Tensor random_tensor(const kavri::Shape& shape, std::mt19937& rng, float lo = -2.0f, float hi = 2.0f,
                                   bool requires_grad = false) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(shape.numel());
    for (float& x : v) x = dist(rng);
    return make_tensor(shape, v, requires_grad);
}

// ---- comparisons ------------------------------------------------------------------

inline std::uint32_t bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// How two NaNs compare in same_bits: as equal (payloads are not part of the result's
// contract), or only when their bits are identical too.
enum class NaNs { Match, CompareBits };

// Bit-for-bit equality of n floats; reports the number of differing elements, the first
// one and the largest difference.
inline ::testing::AssertionResult same_bits(const float* got, const float* want, std::size_t n,
                                            NaNs nans = NaNs::Match) {
    std::size_t mismatches = 0;
    std::size_t first = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool same = bits(got[i]) == bits(want[i]) ||
                          (nans == NaNs::Match && std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) {
            if (mismatches++ == 0) first = i;
            largest = std::max(largest, std::fabs(static_cast<double>(got[i]) - want[i]));
        }
    }
    if (mismatches == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatches << " of " << n << " elements differ; first at " << first
                                         << " (got " << got[first] << ", expected " << want[first]
                                         << "), largest difference " << largest;
}

inline ::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want,
                                            NaNs nans = NaNs::Match) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes differ: " << got.size() << " vs " << want.size();
    }
    return same_bits(got.data(), want.data(), got.size(), nans);
}

inline void expect_bits_equal(const float* actual, const float* expected, std::size_t n, const std::string& label) {
    EXPECT_TRUE(same_bits(actual, expected, n)) << label;
}

inline void expect_bits_equal(const kavri::Tensor& actual, const std::vector<float>& expected,
                              const std::string& label) {
    ASSERT_EQ(actual.numel(), expected.size()) << label;
    expect_bits_equal(actual.data_as<float>(), expected.data(), expected.size(), label);
}

// |actual - expected| <= atol + rtol * |expected| everywhere; reports the worst element.
inline void expect_close(const std::vector<float>& actual, const std::vector<double>& expected, double atol,
                         double rtol, const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    double worst_excess = 0.0;
    double largest = 0.0;
    std::size_t worst = 0;
    bool failed = false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double diff = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        largest = std::max(largest, diff);
        const double excess = diff - (atol + rtol * std::fabs(expected[i]));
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
    std::vector<double> grad(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double keep = x[i];
        x[i] = keep + h;
        const double up = f(x);
        x[i] = keep - h;
        const double down = f(x);
        x[i] = keep;
        grad[i] = (up - down) / (2.0 * h);
    }
    return grad;
}

inline std::vector<double> to_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The fast kernels' float sum, one element at a time: element j goes to lane j % 16, then
// the lanes are halved in a fixed tree (lane l += lane l + w for w = 8, 4, 2, 1).
inline float lane_sum(const std::vector<float>& v) {
    float lane[16] = {};
    for (std::size_t j = 0; j < v.size(); ++j) lane[j % 16] = lane[j % 16] + v[j];
    for (std::size_t w = 8; w >= 1; w /= 2) {
        for (std::size_t l = 0; l < w; ++l) lane[l] = lane[l] + lane[l + w];
    }
    return lane[0];
}

// out[r][c] = float(double(b[c]) + sum over k ascending of double(x[r][k]) * double(w[k][c])):
// products and sum in double, the bias added to the finished sum, one rounding. x is
// [rows, n_in], w [n_in, n_out], b [n_out] or empty for none.
inline std::vector<float> reference_project(const std::vector<float>& x, const std::vector<float>& w,
                                            const std::vector<float>& b, std::size_t rows, std::size_t n_in,
                                            std::size_t n_out) {
    std::vector<float> out(rows * n_out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < n_out; ++c) {
            double s = 0.0;
            for (std::size_t k = 0; k < n_in; ++k)
                s = s + static_cast<double>(x[r * n_in + k]) * static_cast<double>(w[k * n_out + c]);
            out[r * n_out + c] = static_cast<float>(b.empty() ? s : static_cast<double>(b[c]) + s);
        }
    return out;
}

// ---- threads ----------------------------------------------------------------------

// Sets the engine's thread count and restores the default of one however a test ends.
struct ThreadCount {
    explicit ThreadCount(std::size_t n) { kavri::set_num_threads(n); }
    ~ThreadCount() { kavri::set_num_threads(1); }
};

// Runs `run` with 1, 2, 3 and 4 threads; every result it returns (outputs, gradients, ...)
// must have the bits it has with one thread.
template <class Run>
void expect_same_bits_for_thread_counts(Run&& run) {
    std::vector<std::vector<float>> first;
    for (std::size_t threads = 1; threads <= 4; ++threads) {
        ThreadCount count(threads);
        const std::vector<std::vector<float>> got = run();
        if (threads == 1) {
            first = got;
            continue;
        }
        ASSERT_EQ(got.size(), first.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(same_bits(got[i], first[i])) << threads << " threads, result " << i;
    }
}

// ---- files ------------------------------------------------------------------------

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names of the entries of a directory (none when it cannot be read), in no fixed order.
inline std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// A fresh scratch directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavri_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const { return directory_entries(path_); }

private:
    std::string path_;
};

// One row of a loader's table of malformed files: the file's bytes and the exact message.
struct MalformedFile {
    const char* name;
    std::string bytes;
    std::string message;
};

// Writes each row's bytes at `path` and requires load(path) to throw exactly E with the
// row's message.
template <class E, class Load>
void expect_malformed_files_fail(const std::string& path, const std::vector<MalformedFile>& cases, Load&& load,
                                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    for (const MalformedFile& c : cases) {
        write_file(path, c.bytes);
        expect_throw<E>([&] { load(path); }, c.message, c.name, file, line);
    }
}

// Writes every proper prefix of `bytes` at `path` and requires load(path) to throw exactly
// E with a message starting with `prefix` each time.
template <class E, class Load>
void expect_every_truncation_fails(const std::string& path, const std::string& bytes, const std::string& prefix,
                                   Load&& load) {
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        write_file(path, bytes.substr(0, cut));
        EXPECT_TRUE(throws_exactly_with_prefix<E>([&] { load(path); }, prefix)) << "prefix of " << cut << " bytes";
    }
}

// ---- saved states -----------------------------------------------------------------

// What obj.save_state writes, and obj.load_state from given bytes (optimisers).
template <class T>
std::string saved_state(const T& obj) {
    std::ostringstream out(std::ios::binary);
    obj.save_state(out);
    return out.str();
}

template <class T>
void load_state(T& obj, const std::string& bytes) {
    std::istringstream in(bytes, std::ios::binary);
    obj.load_state(in);
}

// Loads every proper prefix of an optimiser's saved state: a cut inside a vector's values
// must fail with "Failed to read optimizer vector", any other cut (scalars, presence bytes,
// counts) with "Failed to read optimizer checkpoint state". The state is `header` bytes of
// scalars, then for each parameter of the given sizes a presence byte and `vectors`
// vectors, each a count and the float values.
template <class T>
void expect_state_truncations_fail(T& opt, std::size_t header, int vectors, const std::vector<std::size_t>& sizes) {
    const std::string full = saved_state(opt);
    std::vector<bool> in_values(full.size(), false);
    std::size_t pos = header;
    for (std::size_t n : sizes) {
        pos += 1;  // presence
        for (int v = 0; v < vectors; ++v) {
            pos += 8;
            for (std::size_t k = pos; k < pos + 4 * n && k < full.size(); ++k) in_values[k] = true;
            pos += 4 * n;
        }
    }
    ASSERT_EQ(pos, full.size());
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        const std::string expected =
            in_values[cut] ? "Failed to read optimizer vector" : "Failed to read optimizer checkpoint state";
        expect_throw<std::runtime_error>([&] { load_state(opt, full.substr(0, cut)); }, expected);
    }
    EXPECT_NO_THROW(load_state(opt, full));
}

}  // namespace testsupport

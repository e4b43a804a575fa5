// Element types, devices, shapes, strides and storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"
#include "core/storage.h"
#include "test_support.h"

namespace {

using namespace testsupport;
using kavri::Device;
using kavri::DeviceType;
using kavri::DType;
using kavri::Shape;
using kavri::Storage;
using kavri::Stride;
using Dims = std::vector<std::size_t>;

// These fail the build rather than a test if either enum's underlying type stops being
// std::int32_t.
static_assert(std::is_same<std::underlying_type<DType>::type, std::int32_t>::value, "DType is 32-bit");
static_assert(std::is_same<std::underlying_type<DeviceType>::type, std::int32_t>::value, "DeviceType is 32-bit");
// Storage must be neither copy-constructible nor copy-assignable, so a buffer can't gain a second
// owner through a copy.
static_assert(!std::is_copy_constructible<Storage>::value && !std::is_copy_assignable<Storage>::value,
              "Storage is never copied");

// One expected row per DType: its raw enum value, printed name, byte size and its class; each type
// is in at most one class, and bool is in none.
struct DTypeRow {
    int value;
    const char* name;
    std::size_t size;
    bool floating, integral, complex;
};

// Walks the raw values 0 to 14 in order, so a renumbered or reordered enumerator shows up as a
// mismatch under that row's traced name.
TEST(DTypeTest, TableOfNamesSizesAndClasses) {
    const DTypeRow rows[] = {
        {0, "bool", 1, false, false, false},         {1, "int8", 1, false, true, false},
        {2, "int16", 2, false, true, false},         {3, "int32", 4, false, true, false},
        {4, "int64", 8, false, true, false},         {5, "uint8", 1, false, true, false},
        {6, "uint16", 2, false, true, false},        {7, "uint32", 4, false, true, false},
        {8, "uint64", 8, false, true, false},        {9, "float16", 2, true, false, false},
        {10, "bfloat16", 2, true, false, false},     {11, "float32", 4, true, false, false},
        {12, "float64", 8, true, false, false},      {13, "complex64", 8, false, false, true},
        {14, "complex128", 16, false, false, true},
    };
    // Each row is checked through every query, traced by name so a failure points at the type.
    for (const DTypeRow& r : rows) {
        SCOPED_TRACE(r.name);
        // The type is built from the raw number, not the enumerator, which ties each name and size
        // to a fixed value: 11 must give float32 of 4 bytes and 14 complex128 of 16.
        const DType d = static_cast<DType>(r.value);
        EXPECT_STREQ(kavri::dtype_name(d), r.name);
        EXPECT_EQ(kavri::dtype_size(d), r.size);
        EXPECT_EQ(kavri::dtype_is_floating(d), r.floating);
        EXPECT_EQ(kavri::dtype_is_integral(d), r.integral);
        EXPECT_EQ(kavri::dtype_is_complex(d), r.complex);
    }
    // Spot checks through the named enumerators, which the table itself never uses.
    EXPECT_EQ(static_cast<int>(DType::Float32), 11);
    EXPECT_EQ(static_cast<int>(DType::Complex128), 14);
    EXPECT_EQ(static_cast<int>(DeviceType::CPU), 0);
}

TEST(DTypeTest, UnknownValuesAreNamedUnknownAndHaveNoSize) {
    // Values just past the table, a negative one and both 32-bit extremes all lie outside the
    // known set.
    for (int v : {15, 16, -1, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(v);
        const DType d = static_cast<DType>(v);
        // Naming an unknown type still succeeds with a fixed placeholder, while asking its size
        // throws, so no size is made up for it.
        EXPECT_STREQ(kavri::dtype_name(d), "unknown");
        expect_throw<std::runtime_error>([d] { kavri::dtype_size(d); }, "Unknown DType");
        // None of the class queries throws; each just answers false.
        EXPECT_FALSE(kavri::dtype_is_floating(d));
        EXPECT_FALSE(kavri::dtype_is_integral(d));
        EXPECT_FALSE(kavri::dtype_is_complex(d));
    }
}

TEST(DeviceTest, DefaultAndCpuAreTheSameCpuDevice) {
    // Default construction, the cpu factory and the explicit CPU type must all give the same
    // device and the same text.
    for (const Device& d : {Device(), Device::cpu(), Device(DeviceType::CPU)}) {
        EXPECT_TRUE(d.is_cpu());
        EXPECT_EQ(d.type(), DeviceType::CPU);
        EXPECT_EQ(d.to_string(), "cpu");
    }
}

TEST(ShapeTest, RankElementCountAndText) {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // Each row gives the extents, the element count and the text: the empty shape counts 1 as an
    // empty product, any zero extent gives 0, and 2^62 times 4 is 2^64, which wraps to 0.
    struct Row {
        Dims dims;
        std::size_t numel;
        const char* text;
    } rows[] = {
        {{}, 1, "[]"},
        {{5}, 5, "[5]"},
        {{2, 3}, 6, "[2, 3]"},
        {{2, 0, 3}, 0, "[2, 0, 3]"},
        {{1, 1, 1, 1}, 1, "[1, 1, 1, 1]"},
        {{max}, max, "[18446744073709551615]"},
        // The element count is a plain product in size_t: it wraps.
        {{std::size_t{1} << 62, 4}, 0, "[4611686018427387904, 4]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const Shape s(r.dims);
        // ndim and rank must report the same count.
        EXPECT_EQ(s.ndim(), r.dims.size());
        EXPECT_EQ(s.rank(), r.dims.size());
        EXPECT_EQ(s.numel(), r.numel);
        EXPECT_EQ(s.dimensions(), r.dims);
        EXPECT_EQ(s.to_string(), r.text);
        for (std::size_t i = 0; i < r.dims.size(); ++i) EXPECT_EQ(s[i], r.dims[i]);
        // Indexing one past the last extent throws instead of reading past the end; on the empty
        // shape index 0 already throws.
        expect_throw<std::out_of_range>([&s] { (void)s[s.ndim()]; }, "Shape index out of range");
    }
    EXPECT_EQ(Shape().ndim(), 0u);
    // The brace-list constructor and the vector constructor must build equal shapes.
    EXPECT_EQ(Shape({2, 3}), Shape(Dims{2, 3}));
}

TEST(ShapeTest, Equality) {
    struct Row {
        Dims a, b;
        bool equal;
    } rows[] = {
        {{2, 3}, {2, 3}, true},   {{2, 3}, {3, 2}, false}, {{}, {}, true},       {{}, {1}, false},
        {{2, 3}, {2, 3, 1}, false}, {{0}, {0}, true},      {{1, 2}, {1}, false},
    };
    // Each pair is checked both ways and through both operators, so equality must be symmetric and
    // != its exact negation; rank counts, so [2, 3] differs from [2, 3, 1].
    for (const Row& r : rows) {
        SCOPED_TRACE(Shape(r.a).to_string() + " vs " + Shape(r.b).to_string());
        EXPECT_EQ(Shape(r.a) == Shape(r.b), r.equal);
        EXPECT_EQ(Shape(r.a) != Shape(r.b), !r.equal);
        EXPECT_EQ(Shape(r.b) == Shape(r.a), r.equal);
    }
}

TEST(StrideTest, ContiguousStrides) {
    // Row-major strides: each is the product of the extents after it, so [2, 0, 3] gives 3 times 1
    // = 3 in the middle and 0 times 3 = 0 first, and extents of 1 repeat the stride after them as
    // in [5, 5, 5, 1].
    struct Row {
        Dims shape, strides;
        const char* text;
    } rows[] = {
        {{2, 3, 4}, {12, 4, 1}, "[12, 4, 1]"},
        {{2, 0, 3}, {0, 3, 1}, "[0, 3, 1]"},
        {{3, 0}, {0, 1}, "[0, 1]"},
        {{}, {}, "[]"},
        {{7}, {1}, "[1]"},
        {{1, 3}, {3, 1}, "[3, 1]"},
        {{2, 1, 1, 5}, {5, 5, 5, 1}, "[5, 5, 5, 1]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const Stride c = Stride::contiguous(Shape(r.shape));
        EXPECT_EQ(c.values(), r.strides);
        EXPECT_EQ(c.ndim(), r.strides.size());
        EXPECT_EQ(c.to_string(), r.text);
        // Building a Stride straight from a Shape must give the same values as the contiguous
        // factory.
        EXPECT_EQ(Stride(Shape(r.shape)).values(), r.strides);
        // Every contiguous result must pass the contiguity check against the shape it came from.
        EXPECT_TRUE(c.is_contiguous(Shape(r.shape)));
        for (std::size_t i = 0; i < r.strides.size(); ++i) EXPECT_EQ(c[i], r.strides[i]);
        expect_throw<std::out_of_range>([&c] { (void)c[c.ndim()]; }, "Stride index out of range");
    }
    // An empty stride has rank 0 and prints like an empty shape.
    EXPECT_EQ(Stride().ndim(), 0u);
    EXPECT_EQ(Stride().to_string(), "[]");
    EXPECT_EQ(Stride(Dims{9, 2, 9}).values(), (Dims{9, 2, 9}));  // kept as given
}

TEST(StrideTest, IsContiguousGivesNoLeniency) {
    // The check compares against the exact row-major strides, so a stride on an extent of 1 still
    // has to match, and even a shape with no elements must carry [0, 3, 1], not [3, 3, 1].
    struct Row {
        Dims strides, shape;
        bool contiguous;
    } rows[] = {
        {{3, 1}, {2, 3}, true},
        {{1, 1}, {1, 3}, false},  // extent 1 still needs its row-major stride
        {{1}, {2, 3}, false},     // rank differs
        {{3, 1, 1}, {2, 3}, false},
        {{}, {}, true},
        {{}, {1}, false},
        {{0, 3, 1}, {2, 0, 3}, true},
        {{3, 3, 1}, {2, 0, 3}, false},
        {{1, 2}, {2, 3}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Stride(r.strides).to_string() + " for " + Shape(r.shape).to_string());
        EXPECT_EQ(Stride(r.strides).is_contiguous(Shape(r.shape)), r.contiguous);
    }
}

TEST(StorageTest, ZeroBytesIsNullAndEmpty) {
    // Both the default and the zero-byte constructor hold no buffer: data is null, not a
    // zero-length allocation.
    const Storage a;
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_TRUE(a.empty());
    const Storage b(0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.empty());
}

TEST(StorageTest, AllocatedBufferIsZeroFilled) {
    // Sizes of one byte, twelve bytes and a little over 4096 bytes are each read back byte by
    // byte.
    for (std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{4099}}) {
        SCOPED_TRACE(n);
        Storage s(n);
        ASSERT_NE(s.data(), nullptr);
        EXPECT_EQ(s.bytes(), n);
        EXPECT_FALSE(s.empty());
        // Reads through the const overload of data, so that overload is exercised as well.
        const auto* bytes = static_cast<const unsigned char*>(static_cast<const Storage&>(s).data());
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < n; ++i) nonzero += bytes[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(s.data(), 0xAB, n);  // the whole buffer is writable
    }
}

TEST(StorageTest, ImpossibleSizePropagatesAllocatorError) {
    if (testsupport::sanitized_build()) {
        GTEST_SKIP() << "the address sanitizer reports an impossible allocation as an error instead of failing it";
    }
    // No allocator can meet a request for size_t max bytes, and its std::bad_alloc must reach the
    // caller instead of leaving an empty storage.
    EXPECT_THROW(Storage(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
}

}  // namespace

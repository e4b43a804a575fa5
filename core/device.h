/*
 * Describes where a tensor lives. CPU is the only device type, and both a default-constructed
 * Device and cpu() produce it.
 */
#pragma once

#include <cstdint>
#include <string>

namespace kavri {

enum class DeviceType : std::int32_t { CPU = 0 };

class Device {
public:
    Device() = default;
    explicit Device(DeviceType type) : type_(type) {}

    static Device cpu() { return Device(DeviceType::CPU); }

    DeviceType type() const { return type_; }
    bool is_cpu() const { return type_ == DeviceType::CPU; }
    std::string to_string() const;

private:
    DeviceType type_ = DeviceType::CPU;
};

}  // namespace kavri

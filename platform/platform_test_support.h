// What the platform's tests share: a fixture that gives every test a fresh scripted kernel
// and fresh proxies and logger state, and helpers to read recorded requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/power_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/system_proxies.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace platform_test {

inline constexpr OID kLoggerOID = 0x50;
inline constexpr OID kServiceManagerOID = 0x60;
inline constexpr OID kVirtualRobotOID = 0x70;
inline constexpr OID kPowerManagerOID = 0x80;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    SystemLogForgetObjects();
    serviceManagerProxy = OServiceManagerProxy{};
    objectManagerProxy = OObjectManagerProxy{};
    VirtualRobotProxy() = OVirtualRobotProxy{};
    PowerManagerProxy() = OPowerManagerProxy{};
  }

  // Every Call and Send the image made, in order.
  std::vector<testkit::RecordedCall> Requests() const {
    std::vector<testkit::RecordedCall> out;
    for (const auto& call : kernel.Calls()) {
      if (call.slot == KernelSlot::Call || call.slot == KernelSlot::Send) out.push_back(call);
    }
    return out;
  }

  // Answers every request to target with these bytes at the start of the reply.
  void AnswerWith(OID target, std::vector<uint8_t> answer) {
    kernel.OnRequest(target, [answer](const testkit::Request&, std::span<uint8_t> reply) {
      std::copy_n(answer.begin(), std::min(answer.size(), reply.size()), reply.begin());
      return 0;
    });
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

inline std::vector<uint8_t> WordBytes(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  uint32_t i = 0;
  for (int32_t w : words) WriteWord(bytes.data(), i++, static_cast<uint32_t>(w));
  return bytes;
}

inline int32_t Word(const std::vector<uint8_t>& bytes, uint32_t index) {
  return ReadSignedWord(bytes.data(), index);
}

// The NUL-terminated text at offset in the bytes.
inline std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset) {
  std::string text;
  for (size_t i = offset; i < bytes.size() && bytes[i] != 0; ++i)
    text += static_cast<char>(bytes[i]);
  return text;
}

}  // namespace platform_test

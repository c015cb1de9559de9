/*
 * Plays four system objects for an image under test. Each Install() gives the scripted kernel a
 * name, an OID and a handler; the handler checks the selector, decodes the bytes, records what
 * came and writes a reply. The handler and the peer object share one State, so the accessors read
 * what the handler appended, and a refusal or switch answer set after Install() counts from the
 * next request on. The handlers return 0 even when they turn a request down: the refusal travels
 * in the status word of the reply.
 */
#include "testkit/stock_peers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "platform/power_manager_proxy.h"
#include "platform/service_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace testkit {

namespace {

// Copies as much of the answer as the image's reply buffer holds, as the kernel would.
template <typename Layout>
void Answer(std::span<uint8_t> reply, const Layout& answer) {
  // A short buffer gets the front of the answer and a long one keeps its remaining bytes as they
  // were. With room for one word, the caller of a status reply sees the 2 and no status.
  std::memcpy(reply.data(), &answer, std::min(reply.size(), sizeof answer));
}

void AnswerStatus(std::span<uint8_t> reply, OStatus status) {
  Answer(reply, OStatusReply{2, status});
}

// The layout when the request has exactly its size and its type word; else nothing.
template <typename Layout>
std::optional<Layout> Decode(const Request& request, int32_t type) {
  // The size is settled first because LoadLayout gets a bare pointer and cannot tell how many
  // bytes lie behind it. A request that is too long is turned down as well as one too short.
  if (request.bytes.size() != sizeof(Layout)) return std::nullopt;
  auto layout = LoadLayout<Layout>(request.bytes.data());
  if (layout.type != type) return std::nullopt;
  return layout;
}

// A NUL-terminated text field; nothing when the terminator is missing.
template <size_t N>
std::optional<std::string> Text(const char (&field)[N]) {
  size_t length = strnlen(field, N);
  // strnlen gives N when it meets no NUL within the field, so the longest text that passes has N -
  // 1 characters.
  if (length == N) return std::nullopt;
  return std::string(field, length);
}

// Copies the bytes, so the record does not depend on the request's own storage after the handler
// returns.
MalformedRequest Keep(const Request& request) {
  return {request.selector, std::vector<uint8_t>(request.bytes.begin(), request.bytes.end())};
}

}  // namespace

StockLogger::StockLogger(OID oid) : oid_(oid) {}

void StockLogger::Install() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  kernel.AddObject("OSystemLogger", oid_);
  // The handler captures a copy of the shared_ptr, not this, so it never touches the peer object
  // itself.
  kernel.OnRequest(oid_, [state = state_](const Request& request, std::span<uint8_t> reply) {
    std::optional<OLogMessage> log;
    std::optional<std::string> text;
    if (request.selector != kLoggerSelector) {
      state->malformed.push_back(Keep(request));
      // The order matters: Text() reads through log, which holds a value only once Decode has
      // succeeded. Both are declared outside the condition so that the last branch can use them.
      AnswerStatus(reply, StatusUnknownCommand);
    } else if (!(log = Decode<OLogMessage>(request, kLogMessageType)) ||
               !(text = Text(log->text))) {
      state->malformed.push_back(Keep(request));
      AnswerStatus(reply, StatusWrongMessage);
    } else {
      state->lines.push_back({log->sender, log->priority, *text});
      AnswerStatus(reply, StatusOk);
    }
    // The call itself succeeds whatever the status in the reply; callers have to read the reply to
    // learn of a refusal.
    return 0;
  });
}

// Builds a new vector on each call, so the result does not grow with later messages, while Lines()
// refers to the live record.
std::vector<std::string> StockLogger::Texts() const {
  std::vector<std::string> texts;
  for (const Line& line : state_->lines) texts.push_back(line.text);
  return texts;
}

StockVirtualRobot::StockVirtualRobot(std::vector<std::string> locators, int32_t firstId, OID oid)
    : oid_(oid), state_(std::make_shared<State>()) {
  state_->locators = std::move(locators);
  state_->firstId = firstId;
}

// Counts from the front of the list: with firstId 100 and locators a, b, c, b gives 101. A locator
// listed twice gets the ID of its first place. Refusals are not consulted here.
int32_t StockVirtualRobot::IdOf(const std::string& locator) const {
  auto at = std::find(state_->locators.begin(), state_->locators.end(), locator);
  if (at == state_->locators.end()) return -1;
  return state_->firstId + static_cast<int32_t>(at - state_->locators.begin());
}

void StockVirtualRobot::Install() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  kernel.AddObject("OVirtualRobot", oid_);
  // Copying the whole peer still shares its State, because the copy holds the same shared_ptr; the
  // copy is there so that the handler can call IdOf().
  kernel.OnRequest(oid_, [robot = *this](const Request& request, std::span<uint8_t> reply) {
    State& state = *robot.state_;
    if (request.selector == OVirtualRobotProxy::kOpenPrimitiveSelector) {
      std::optional<OOpenPrimitiveRequest> open;
      std::optional<std::string> locator;
      if (!(open = Decode<OOpenPrimitiveRequest>(request, kOpenPrimitiveRequestType)) ||
          !(locator = Text(open->locator))) {
        state.malformed.push_back(Keep(request));
        // Even a malformed open gets the open reply's own layout, with ID -1, so the caller finds
        // the status and ID where it expects them.
        Answer(reply, OOpenPrimitiveReply{kOpenPrimitiveReplyType, StatusWrongMessage, -1});
        return 0;
      }
      // Recorded before the outcome is known, so refused and unknown locators are in the list too.
      state.opened.push_back(*locator);
      OOpenPrimitiveReply answer{kOpenPrimitiveReplyType, StatusOk, robot.IdOf(*locator)};
      // Refusals are looked up first, so a refused locator that is not in the list gets its chosen
      // status and not StatusInvalidArgument.
      if (auto refused = state.refused.find(*locator); refused != state.refused.end()) {
        answer.status = refused->second;
        answer.primitiveId = -1;
      } else if (answer.primitiveId == -1) {
        answer.status = StatusInvalidArgument;
      }
      Answer(reply, answer);
    } else if (request.selector == OVirtualRobotProxy::kClosePrimitiveSelector) {
      auto close = Decode<OClosePrimitiveRequest>(request, kClosePrimitiveRequestType);
      if (!close || close->one != 1) {
        state.malformed.push_back(Keep(request));
        AnswerStatus(reply, StatusWrongMessage);
        return 0;
      }
      state.closed.push_back(close->primitiveId);
      // One past the last ID: firstId 100 and three locators give 103, so 100 to 102 are known.
      // Only the range is tested; the ID needs no earlier open.
      int32_t last = state.firstId + static_cast<int32_t>(state.locators.size());
      bool known = close->primitiveId >= state.firstId && close->primitiveId < last;
      AnswerStatus(reply, known ? StatusOk : StatusInvalidArgument);
    } else {
      state.malformed.push_back(Keep(request));
      AnswerStatus(reply, StatusUnknownCommand);
    }
    return 0;
  });
}

StockServiceManager::StockServiceManager(OID oid) : oid_(oid) {}

void StockServiceManager::Install() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  kernel.AddObject("OServiceManager", oid_);
  kernel.OnRequest(oid_, [state = state_](const Request& request, std::span<uint8_t> reply) {
    // A case that meets bad bytes sets the status and breaks before it records anything; the code
    // after the switch keeps such a request and writes the one reply for all cases.
    OStatus status = StatusOk;
    switch (request.selector) {
      case OServiceManagerProxy::kRegisterSelector: {
        std::optional<ORegisterServiceEntryRequest> registration;
        std::optional<std::string> name;
        if (!(registration =
                  Decode<ORegisterServiceEntryRequest>(request, kRegisterServiceEntryType)) ||
            !(name = Text(registration->name))) {
          status = StatusWrongMessage;
          break;
        }
        // Kept before the refusal is looked up, so a test can see what was asked under a refused
        // name.
        state->registrations.push_back(
            {{registration->entryOid, registration->entrySelector}, *name});
        if (auto refused = state->refused.find(*name); refused != state->refused.end()) {
          status = refused->second;
        }
        break;
      }
      case OServiceManagerProxy::kCleanUpSelector: {
        auto cleanUp = Decode<OCleanUpServiceEntriesRequest>(request, kCleanUpServiceEntriesType);
        if (!cleanUp) {
          status = StatusWrongMessage;
          break;
        }
        state->cleanUps.push_back(cleanUp->oid);
        break;
      }
      case OServiceManagerProxy::kConnectSelector:
      case OServiceManagerProxy::kDisconnectSelector:
        // The body must be a single zero word. The size test comes first, so ReadWord has four
        // bytes to read.
        if (request.bytes.size() != 4 || ReadWord(request.bytes.data(), 0) != 0) {
          status = StatusWrongMessage;
          break;
        }
        // The conditional yields the counter itself, not a copy, so the increment lands in the
        // shared State.
        ++(request.selector == OServiceManagerProxy::kConnectSelector ? state->connects
                                                                      : state->disconnects);
        break;
      default:
        status = StatusUnknownCommand;
    }
    if (status == StatusWrongMessage || status == StatusUnknownCommand) {
      state->malformed.push_back(Keep(request));
    }
    AnswerStatus(reply, status);
    return 0;
  });
}

StockPowerManager::StockPowerManager(OID oid) : oid_(oid) {}

void StockPowerManager::Install() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  kernel.AddObject("OPowerManager", oid_);
  kernel.OnRequest(oid_, [state = state_](const Request& request, std::span<uint8_t> reply) {
    if (request.selector != OPowerManagerProxy::kSwitchSelector) {
      state->malformed.push_back(Keep(request));
      AnswerStatus(reply, StatusUnknownCommand);
      return 0;
    }
    auto power = Decode<OPowerSwitchRequest>(request, kPowerSwitchType);
    const uint8_t zero[3] = {};
    // The padding is compared only when decoding succeeded. Padding of 0, 9, 0 makes the request
    // malformed even if its value is fine.
    if (!power || std::memcmp(power->padding, zero, sizeof zero) != 0) {
      state->malformed.push_back(Keep(request));
      AnswerStatus(reply, StatusWrongMessage);
      return 0;
    }
    // The value is kept whatever the answer is, and the answer is read at each request, so it can
    // change between two switches.
    state->switches.push_back(power->value);
    AnswerStatus(reply, state->answer);
    return 0;
  });
}

// The quotes show where the text begins and ends, so an empty text or a trailing space is visible
// in a failure message.
std::ostream& operator<<(std::ostream& os, const StockLogger::Line& line) {
  return os << "{" << PointerForm{line.sender} << ", " << line.priority << ", \"" << line.text
            << "\"}";
}

std::ostream& operator<<(std::ostream& os, const StockServiceManager::Registration& r) {
  return os << "{" << r.entry << ", \"" << r.name << "\"}";
}

}  // namespace testkit

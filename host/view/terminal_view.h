// The terminal view: the robot's head with its LEDs, the clock and counts, and the console
// lines, redrawn in place on a real terminal (see terminal_render.h for the picture).
//
// Start puts the input terminal in raw mode (no echo, no line editing, Ctrl-C read as a key)
// and starts a thread that reads the keys: `q`, `Q` and Ctrl-C call onQuit, on that thread,
// so onQuit must be safe to call from another thread (set an atomic flag, write to a wake-up
// pipe). The terminal's settings are restored by Finish, by the destructor, at exit(), and
// when a signal ends or interrupts the process (the handler restores them and then runs the
// handler that was there before, or the default action).
// Output of other processes must not go to the same terminal: it would be drawn over.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/base/result.h"
#include "host/view/view_event.h"
#include "host/view/view_state.h"

namespace zemra::view {

struct TerminalViewOptions {
  int inputFd = 0;
  int outputFd = 1;
  bool color = true;
  bool ascii = false;  // LEDs as * and . (a terminal without UTF-8)
};

class TerminalView : public ViewSink {
 public:
  TerminalView(std::vector<std::string> ledNames, std::function<void()> onQuit,
               TerminalViewOptions options = {});
  ~TerminalView() override;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Fails when the output is not a terminal or raw mode fails; the terminal is then left as
  // it was. When only the input is not a terminal, the view draws but reads no keys. Only one
  // terminal view may be started at a time.
  Status Start();
  // Every key but the quitting ones goes here, on the key thread, under onQuit's rule. Set
  // before Start.
  void SetKeyHandler(std::function<void(char key)> onKey) { onKey_ = std::move(onKey); }

  void OnEvent(const ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;

 private:
  void Draw();
  void ReadKeys();
  void Stop();

  ViewState state_;
  std::function<void()> onQuit_;
  std::function<void(char key)> onKey_;
  TerminalViewOptions options_;
  bool started_ = false;
  bool readsKeys_ = false;
  bool dirty_ = false;
  uint64_t lastEventNs_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
  int wakePipe_[2] = {-1, -1};
  std::thread keyReader_;
};

// Whether fd is a terminal: how `zemra run` picks the terminal or the plain view.
bool IsTerminal(int fd);

}  // namespace zemra::view

// The views of one run, made from the command line's choices and fed as one ViewSink: what
// `zemra run` creates before the kernel's loop starts and hands to it.
//
// The main view is the terminal view, the plain view, or none (which still prints the console
// lines as the plain view does); Auto takes the terminal view when the output is a terminal
// with cursor control, in whose foreground the process runs (and the view can start there),
// and the plain view otherwise. Without colour in the conventions the terminal view draws none;
// without UTF-8, what goes to a terminal draws the LEDs as * and . A VCD record, the web view
// and the Foxglove server come on top when asked for. Create fails, with one line saying why,
// when a record cannot be created or a server cannot listen; nothing is left running then.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/foxglove_server.h"
#include "host/view/live_tap.h"
#include "host/view/plain_view.h"
#include "host/view/terminal_conventions.h"
#include "host/view/terminal_view.h"
#include "host/view/vcd_writer.h"
#include "host/view/view_event.h"
#include "host/view/view_fanout.h"
#include "host/view/web_view.h"

namespace zemra::view {

enum class MainView { Auto, Terminal, Plain, None };

struct RunViewOptions {
  MainView main = MainView::Auto;
  std::vector<std::string> ledNames;  // the robot's LED locators, in LED index order
  std::function<void()> onQuit;       // q or Ctrl-C on the terminal view; called on its key thread
  std::string vcdPath;                // empty: no record
  bool virtualTime = false;           // the record then carries no wall date (VcdHeader)
  std::optional<uint16_t> webPort;    // none: no web view; 0: any free port
  std::optional<uint16_t> foxglovePort;  // none: no Foxglove server; 0: any free port
  uint64_t runEpochNs = 0;  // the wall clock at the run's start, ns since 1970 (Foxglove's dates)
  bool ascii = false;       // the *. form of the LEDs
  TerminalConventions conventions;  // what the environment asks (terminal_conventions.h)
  std::ostream* plainOut = &std::cout;
  int terminalInputFd = 0;
  int terminalOutputFd = 1;
  // Any key on the terminal view but the quitting ones, on onQuit's thread.
  std::function<void(char key)> onKey;
  // The dashboard's pause, resume and step (web_view.h); none: the page's buttons are refused.
  RunCommands commands;
};

class RunViews {
 public:
  static Result<std::unique_ptr<RunViews>> Create(const RunViewOptions& options);

  // Every view of the run; the kernel feeds this one.
  ViewSink* sink() { return &fanout_; }
  // Once the run has ended: the LED record written whole, or why not (VcdWriter::Written).
  Status RecordWritten() const { return vcd_ ? vcd_->Written() : Status(); }
  // Which main view runs (never Auto).
  MainView main() const { return main_; }
  // What the kernel's message tap feeds (the live views' messages and figures), or null
  // when no live view runs.
  kernel::MessageSink* messageSink() { return tap_.empty() ? nullptr : &tap_; }
  // The web page's address, or empty without a web view.
  std::string webUrl() const { return web_ ? web_->Url() : std::string(); }
  // What the live views show of the run's statistics (live_tap.h); statistics must be fed by
  // the kernel's tap and outlive the views.
  void WatchStatistics(const stats::RunStatistics* statistics) { tap_.WatchStatistics(statistics); }
  // Whether a view shows the run's statistics live.
  bool live() const { return !tap_.empty(); }
  // The Foxglove server's address, or empty without one.
  std::string foxgloveUrl() const { return foxglove_ ? foxglove_->Url() : std::string(); }

 private:
  RunViews() = default;

  MainView main_ = MainView::None;
  std::unique_ptr<TerminalView> terminal_;
  std::unique_ptr<PlainView> plain_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<WebView> web_;
  std::unique_ptr<FoxgloveServer> foxglove_;
  LiveTap tap_;
  ViewFanout fanout_;
};

}  // namespace zemra::view

// Makes the chosen views in an order that leaves nothing running when one of them fails.
#include "host/view/run_views.h"

namespace zemra::view {

Result<std::unique_ptr<RunViews>> RunViews::Create(const RunViewOptions& options) {
  std::unique_ptr<RunViews> views(new RunViews());
  if (!options.vcdPath.empty()) {
    Result<std::unique_ptr<VcdWriter>> vcd = VcdWriter::Create(
        options.vcdPath, options.ledNames, VcdHeader{"", "", !options.virtualTime});
    if (!vcd.ok()) return vcd.error();
    views->vcd_ = std::move(vcd).value();
  }
  if (options.webPort) {
    views->web_ = std::make_unique<WebView>(options.ledNames);
    views->web_->SetCommands(options.commands);
    Status started = views->web_->Start(*options.webPort);
    if (!started.ok()) return started.error();
  }
  if (options.foxglovePort) {
    views->foxglove_ = std::make_unique<FoxgloveServer>(options.ledNames, options.runEpochNs);
    Status started = views->foxglove_->Start(*options.foxglovePort);
    if (!started.ok()) return Error("Foxglove server: " + started.error().message);
  }
  views->tap_.Add(views->web_.get());
  views->tap_.Add(views->foxglove_.get());
  MainView main = options.main;
  const TerminalConventions& conventions = options.conventions;
  // The locale speaks for the terminal; a file or a pipe gets UTF-8 whatever it is.
  const bool ascii = options.ascii || (!conventions.utf8 && IsTerminal(options.terminalOutputFd));
  // A terminal of which the process is not in the foreground would stop it at its first
  // change of the settings (SIGTTOU), so the plain view goes there instead.
  const bool terminalFits = IsTerminal(options.terminalOutputFd) && conventions.cursorControl &&
                            InForegroundOf(options.terminalOutputFd);
  if (main == MainView::Terminal || (main == MainView::Auto && terminalFits)) {
    auto terminal = std::make_unique<TerminalView>(
        options.ledNames, options.onQuit,
        TerminalViewOptions{options.terminalInputFd, options.terminalOutputFd, conventions.color,
                            ascii});
    terminal->SetKeyHandler(options.onKey);
    Status started = terminal->Start();
    if (started.ok()) {
      views->terminal_ = std::move(terminal);
      main = MainView::Terminal;
    } else if (main == MainView::Terminal) {
      return Error("terminal view: " + started.error().message);
    } else {
      main = MainView::Plain;
    }
  } else if (main == MainView::Auto) {
    main = MainView::Plain;
  }
  if (main == MainView::Plain || main == MainView::None) {
    views->plain_ = std::make_unique<PlainView>(
        *options.plainOut, options.ledNames, ascii,
        main == MainView::None ? PlainView::Lines::ConsoleOnly : PlainView::Lines::All);
  }
  views->main_ = main;
  // The tap first: its figures of a moment go out before the live views end.
  if (!views->tap_.empty()) views->fanout_.Add(&views->tap_);
  views->fanout_.Add(views->terminal_.get());
  views->fanout_.Add(views->plain_.get());
  views->fanout_.Add(views->vcd_.get());
  views->fanout_.Add(views->web_.get());
  views->fanout_.Add(views->foxglove_.get());
  return views;
}

}  // namespace zemra::view

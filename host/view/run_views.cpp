// Makes the chosen views in an order that leaves nothing running when one of them fails.
#include "host/view/run_views.h"

namespace zemra::view {

std::unique_ptr<RunViews> RunViews::Create(const RunViewOptions& options, std::string* error) {
  std::unique_ptr<RunViews> views(new RunViews());
  if (!options.vcdPath.empty()) {
    views->vcd_ = VcdWriter::Create(options.vcdPath, options.ledNames, error,
                                   VcdHeader{"", "", !options.virtualTime});
    if (!views->vcd_) return nullptr;
  }
  if (options.webPort) {
    views->web_ = std::make_unique<WebView>(options.ledNames);
    if (!views->web_->Start(*options.webPort, error)) return nullptr;
  }
  MainView main = options.main;
  if (main == MainView::Terminal ||
      (main == MainView::Auto && IsTerminal(options.terminalOutputFd))) {
    auto terminal = std::make_unique<TerminalView>(
        options.ledNames, options.onQuit,
        TerminalViewOptions{options.terminalInputFd, options.terminalOutputFd, true});
    std::string why;
    if (terminal->Start(&why)) {
      views->terminal_ = std::move(terminal);
      main = MainView::Terminal;
    } else if (main == MainView::Terminal) {
      *error = "terminal view: " + why;
      return nullptr;
    } else {
      main = MainView::Plain;
    }
  } else if (main == MainView::Auto) {
    main = MainView::Plain;
  }
  if (main == MainView::Plain) {
    views->plain_ = std::make_unique<PlainView>(*options.plainOut, options.ledNames, options.ascii);
  }
  views->main_ = main;
  views->fanout_.Add(views->terminal_.get());
  views->fanout_.Add(views->plain_.get());
  views->fanout_.Add(views->vcd_.get());
  views->fanout_.Add(views->web_.get());
  return views;
}

}  // namespace zemra::view

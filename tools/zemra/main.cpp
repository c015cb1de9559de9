// zemra: the command-line program. `zemra run` boots the kernel, loads the images and runs
// them through their lifecycle. Exit status: 0, 1 when a problem was reported, 2 for a bad
// command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/view/run_views.h"
#include "tools/zemra/run_options.h"
#include "tools/zemra/system_setup.h"

namespace {

zemra::kernel::Kernel* running = nullptr;
volatile sig_atomic_t interrupts = 0;

// The first ^C shuts the run down in order; a second one, for a run stuck in shutdown, ends
// zemra at once (each object host ends when it finds the kernel gone).
void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts > 1) _exit(130);
  if (running != nullptr) running->RequestStop();
}

const char kUsage[] =
    "usage: zemra <command> [arguments]\n\n"
    "Build, run, watch and test objects of the robot's operating system on this PC.\n\n"
    "commands:\n"
    "  run [IMAGE ...] [options]   run object images on the host platform (zemra run --help)\n"
    "  --version                   print the version\n";

const char kVersion[] = "zemra 0.1.0\n";

zemra::view::MainView MainViewFor(const std::string& name) {
  if (name == "terminal") return zemra::view::MainView::Terminal;
  if (name == "plain") return zemra::view::MainView::Plain;
  if (name == "none") return zemra::view::MainView::None;
  return zemra::view::MainView::Auto;
}

int Run(const std::vector<std::string>& args) {
  zemra::tool::RunConfig config;
  std::string error = zemra::tool::ParseRunArguments(args, &config);
  if (!error.empty()) {
    std::fprintf(stderr, "zemra run: %s\n%s", error.c_str(), zemra::tool::RunUsage().c_str());
    return 2;
  }
  if (config.help) {
    std::fputs(zemra::tool::RunUsage().c_str(), stdout);
    return 0;
  }
  zemra::tool::SystemChoices choices;
  choices.userImages = config.images;
  choices.connectFile = config.connectFile;
  choices.robotFile = config.robotFile;
  choices.fsRoot = config.fsRoot;
  zemra::tool::SystemSetup setup;
  error = zemra::tool::PrepareSystem(choices, &setup);
  if (!error.empty()) {
    std::fprintf(stderr, "zemra run: %s\n", error.c_str());
    return 2;
  }
  if (!config.system) {
    if (config.images.empty()) {
      std::fprintf(stderr, "zemra run: --no-system needs an IMAGE\n");
      return 2;
    }
    setup.images.clear();
    for (const std::string& image : config.images) setup.images.push_back({image, "", false});
  }

  zemra::view::RunViewOptions viewOptions;
  viewOptions.main = MainViewFor(config.view);
  viewOptions.ledNames = setup.ledNames;
  viewOptions.vcdPath = config.vcdFile;
  viewOptions.virtualTime = config.virtualTime;
  viewOptions.webPort = config.webPort;
  viewOptions.ascii = config.ascii;
  viewOptions.onQuit = [] {
    if (running != nullptr) running->RequestStop();
  };
  std::unique_ptr<zemra::view::RunViews> views = zemra::view::RunViews::Create(viewOptions, &error);
  if (views == nullptr) {
    std::fprintf(stderr, "zemra run: %s\n", error.c_str());
    return 2;
  }
  if (!views->webUrl().empty())
    std::fprintf(stderr, "zemra: the robot at %s\n", views->webUrl().c_str());

  zemra::kernel::KernelOptions options;
  options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
  options.virtualTime = config.virtualTime;
  options.traceFile = config.traceFile;
  options.logDir = config.logDir;
  options.views = {views->sink()};
  // A main view shows the objects' lines itself; the terminal view also shows the problems,
  // which are printed again once it has closed.
  if (views->main() != zemra::view::MainView::None) options.console = [](const std::string&) {};
  bool terminal = views->main() == zemra::view::MainView::Terminal;
  if (terminal) options.report = [](const std::string&) {};
  zemra::kernel::Kernel kernel(options);
  running = &kernel;
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  bool loaded = true;
  for (const zemra::kernel::ImageSpec& image : setup.images) {
    loaded = kernel.Load(image).has_value() && loaded;
  }
  if (!loaded) {  // the reason is reported; nothing runs half-loaded
    kernel.UnloadAll();
    running = nullptr;
    views.reset();
    if (terminal) {
      for (const std::string& line : kernel.Problems()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    return 1;
  }
  int status = kernel.Run({config.durationNs});
  running = nullptr;
  views.reset();  // the terminal is itself again
  if (terminal) {
    for (const std::string& line : kernel.Problems()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version" || args[0] == "version") {
    std::fputs(kVersion, stdout);
    return 0;
  }
  if (args[0] == "run") return Run({args.begin() + 1, args.end()});
  std::fprintf(stderr, "zemra: unknown command '%s'\n%s", args[0].c_str(), kUsage);
  return 2;
}

// The commands of zemra; `run` boots the kernel, loads the images and runs them through their
// lifecycle with the chosen views.
#include "tools/zemra/zemra_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "host/base/result.h"
#include "host/base/wall_clock.h"
#include "host/kernel/kernel.h"
#include "host/kernel/run_control.h"
#include "host/record/recorder.h"
#include "host/view/run_views.h"
#include "tools/zemra/new_command.h"
#include "tools/zemra/path_checks.h"
#include "tools/zemra/replay_command.h"
#include "tools/zemra/run_insight.h"
#include "tools/zemra/run_options.h"
#include "tools/zemra/system_setup.h"

namespace zemra::tool {
namespace {

kernel::Kernel* running = nullptr;
volatile sig_atomic_t interrupts = 0;

// The first ^C shuts the run down in order; a second one, for a run stuck in shutdown, ends
// zemra at once (each object host ends when it finds the kernel gone).
void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts > 1) _exit(130);
  if (running != nullptr) running->RequestStop();
}

// Takes SIGINT and SIGTERM while a run lasts, and gives them back as they were. Made before
// the kernel, so that a ^C while the kernel shuts down still finds OnInterrupt.
class InterruptsStopTheRun {
 public:
  InterruptsStopTheRun() {
    interrupts = 0;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
  }
  ~InterruptsStopTheRun() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    running = nullptr;
  }
  InterruptsStopTheRun(const InterruptsStopTheRun&) = delete;
  InterruptsStopTheRun& operator=(const InterruptsStopTheRun&) = delete;

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

const char kUsage[] =
    "usage: zemra <command> [arguments]\n\n"
    "Build, run, watch and test objects of the robot's operating system on this PC.\n\n"
    "commands:\n"
    "  run [IMAGE ...] [options]   run object images on the host platform (zemra run --help)\n"
    "  new NAME                    make a project of one's own object (zemra new --help)\n"
    "  replay REC.mcap OBJECT      replay one object against a recording (zemra replay --help)\n"
    "  --version                   print the version\n"
    "  -h, --help                  show this help\n";

const char kVersion[] = "zemra 0.1.0\n";

view::MainView MainViewFor(const std::string& name) {
  if (name == "terminal") return view::MainView::Terminal;
  if (name == "plain") return view::MainView::Plain;
  if (name == "none") return view::MainView::None;
  return view::MainView::Auto;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Result<RunConfig> parsed = ParseRunArguments(args);
  if (!parsed.ok()) {
    err << "zemra run: " << parsed.error().message << "\n" << kRunHelpHint << std::endl;
    return 2;
  }
  const RunConfig& config = parsed.value();
  if (config.help) {
    out << RunUsage() << std::flush;
    return 0;
  }
  if (!config.junitFile.empty() && config.expectFile.empty()) {
    err << "zemra run: --junit needs --expect" << std::endl;
    return 2;
  }
  if (!config.system && config.images.empty()) {
    err << "zemra run: --no-system needs an IMAGE" << std::endl;
    return 2;
  }
  Status checked = CheckRunPaths(config);
  if (!checked.ok()) {
    err << "zemra run: " << checked.error().message << std::endl;
    return 2;
  }
  SystemChoices choices;
  choices.userImages = config.images;
  choices.connectFile = config.connectFile;
  choices.robotFile = config.robotFile;
  choices.fsRoot = FsRootOf(config);
  Result<SystemSetup> prepared = PrepareSystem(choices);
  if (!prepared.ok()) {
    err << "zemra run: " << prepared.error().Text() << std::endl;
    return 2;
  }
  SystemSetup& setup = prepared.value();
  if (!config.system) {
    std::erase_if(setup.images, [](const kernel::ImageSpec& image) { return image.system; });
  }

  Result<MadeFolders> made = MakeRunFolders(config);
  if (!made.ok()) {
    err << "zemra run: " << made.error().message << std::endl;
    return 2;
  }
  const std::vector<std::string>& notes = made->notes;
  if (Status held = HoldServedFiles(choices, &setup); !held.ok()) {
    RemoveUnusedFsRoot(made.value());
    err << "zemra run: " << held.error().message << std::endl;
    return 2;
  }

  // Made before the views, whose key thread reaches it, and gone after them.
  kernel::RunControl control(config.rate.value_or(0));
  view::RunViewOptions viewOptions;
  viewOptions.main = MainViewFor(config.view);
  viewOptions.ledNames = setup.ledNames;
  viewOptions.vcdPath = config.vcdFile;
  viewOptions.virtualTime = config.virtualTime;
  viewOptions.webPort = config.webPort;
  viewOptions.foxglovePort = config.foxglovePort;
  // Taken as the views are made, just before the kernel's clock starts.
  viewOptions.runEpochNs = WallClockNs();
  viewOptions.ascii = config.ascii;
  viewOptions.conventions = view::TerminalConventionsOf(std::getenv);
  viewOptions.plainOut = &out;
  viewOptions.onQuit = [] {
    if (running != nullptr) running->RequestStop();
  };
  viewOptions.onKey = [&control](char key) { control.OnKey(key); };
  viewOptions.commands = [&control](view::RunCommand command) {
    if (command == view::RunCommand::Pause) control.Pause();
    if (command == view::RunCommand::Resume) control.Resume();
    if (command == view::RunCommand::Step) control.Step();
  };
  Result<std::unique_ptr<view::RunViews>> created = view::RunViews::Create(viewOptions);
  if (!created.ok()) {
    err << "zemra run: " << created.error().message << std::endl;
    return 2;
  }
  std::unique_ptr<view::RunViews> views = std::move(created).value();
  if (!views->webUrl().empty()) err << "zemra: the robot at " << views->webUrl() << std::endl;
  if (!views->foxgloveUrl().empty())
    err << "zemra: Foxglove at " << views->foxgloveUrl() << std::endl;
  // The terminal view clears the screen, so its notes wait until it has closed.
  const bool terminal = views->main() == view::MainView::Terminal;
  auto sayNotes = [&] {
    for (const std::string& note : notes) out << "zemra: " << note << "\n";
    out << std::flush;
  };
  if (!terminal) sayNotes();

  InsightChoices insightChoices{setup.ledNames, setup.connections.connections, views->sink(),
                                views->main() == view::MainView::None ? &err : nullptr, [] {
                                  if (running != nullptr) running->RequestStop();
                                }};
  insightChoices.liveStatistics = views->live() || !config.recordFile.empty();
  Result<std::unique_ptr<RunInsight>> insight = RunInsight::Create(config, insightChoices);
  if (!insight.ok()) {
    err << "zemra run: " << insight.error().Text() << std::endl;
    return 2;
  }

  kernel::KernelOptions options;
  options.objectHostPath = kernel::DefaultObjectHostPath();
  options.virtualTime = config.virtualTime;
  options.rate = config.rate.value_or(0);
  options.traceFile = config.traceFile;
  options.logDir = config.logDir;
  if (config.watchdogNs) options.watchdogNs = *config.watchdogNs;
  if (config.maxInstantMessages) options.instantMessageLimit = *config.maxInstantMessages;
  for (const RunFault& fault : config.faults) {
    options.faults.push_back({fault.object, fault.operation, fault.nth});
  }
  options.views = insight.value()->firstViews();
  options.views.push_back(views->sink());
  for (view::ViewSink* sink : insight.value()->lastViews()) options.views.push_back(sink);
  options.sinks = insight.value()->sinks();
  if (kernel::MessageSink* tap = views->messageSink()) options.sinks.push_back(tap);
  views->WatchStatistics(insight.value()->statistics());
  // Commands come from the terminal view's keys and the dashboard's buttons.
  if (views->main() == view::MainView::Terminal || !views->webUrl().empty()) {
    options.views.push_back(&control);
    options.sinks.push_back(&control);
    options.control = &control;
  }
  std::unique_ptr<record::Recorder> recorder;
  if (!config.recordFile.empty()) {
    Result<std::unique_ptr<record::Recorder>> opened = record::Recorder::Open(
        config.recordFile, setup.ledNames,
        config.virtualTime ? record::kVirtualTimeEpochNs : viewOptions.runEpochNs);
    if (!opened.ok()) {
      err << "zemra run: --record " << opened.error().Text() << std::endl;
      return 2;
    }
    recorder = std::move(opened).value();
    recorder->WatchStatistics(insight.value()->statistics());
    options.views.push_back(recorder.get());
    options.sinks.push_back(recorder.get());
  }
  // The views print the objects' lines (even with no main view, in the plain view's form); a
  // main view shows the problems itself, as they come. The terminal's are printed again once
  // it has closed, since closing clears the screen.
  options.console = [](const std::string&) {};
  options.report = [&err](const std::string& line) { err << line << std::endl; };
  if (views->main() != view::MainView::None) options.report = [](const std::string&) {};
  InterruptsStopTheRun interruptible;
  kernel::Kernel kernel(options);
  running = &kernel;

  // A user image that does not load is reported and left out; the rest runs and the run
  // ends with status 1. Nothing runs without a system object, so one that fails stops here.
  int status = 1;
  std::string stopped;
  const std::vector<std::optional<OID>> loaded = kernel.LoadAll(setup.images);
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (loaded[i].has_value() || !setup.images[i].system) continue;
    stopped = "zemra: the system object " + setup.images[i].name +
              " did not load; nothing can run without it";
    break;
  }
  if (stopped.empty()) {
    status = kernel.Run({config.durationNs});
  } else {
    kernel.UnloadAll();
  }
  running = nullptr;
  if (Status written = views->RecordWritten(); !written.ok()) {
    err << "zemra run: --vcd " << written.error().Text() << std::endl;
    status = 1;
  }
  if (Status closed = kernel.CloseTrace(); !closed.ok()) {
    err << "zemra run: --trace " << closed.error().Text() << std::endl;
    status = 1;
  }
  if (recorder != nullptr) {
    if (Status closed = recorder->Close(); !closed.ok()) {
      err << "zemra run: --record " << closed.error().Text() << std::endl;
      status = 1;
    }
  }
  RemoveUnusedFsRoot(made.value());
  views.reset();  // the terminal is itself again
  if (terminal) {
    sayNotes();
    for (const std::string& line : kernel.Problems()) err << line << "\n";
    err << std::flush;
  }
  if (!stopped.empty()) err << stopped << std::endl;
  return insight.value()->Finish(status, kernel.NowNs(), out, err);
}

}  // namespace

int Zemra(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage << std::flush;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version" || args[0] == "version") {
    out << kVersion << std::flush;
    return 0;
  }
  if (args[0] == "run") return Run({args.begin() + 1, args.end()}, out, err);
  if (args[0] == "new") return NewProject({args.begin() + 1, args.end()}, out, err);
  if (args[0] == "replay") return Replay({args.begin() + 1, args.end()}, out, err);
  err << "zemra: unknown command '" << args[0] << "'\nsee 'zemra --help' for the commands"
      << std::endl;
  return 2;
}

}  // namespace zemra::tool

/*
 * Runs one recorded object again by itself and turns the result into an exit status. Arguments are
 * parsed first, then the object's share of the recording is loaded, an image is found, and both go
 * to the replay driver with the path of the object host. Each step needs the one before it, and
 * the first failure ends the command with its message on err and status 2. Only the verdict of a
 * finished comparison goes to out.
 */
#include "tools/zemra/replay_command.h"

#include "host/kernel/kernel.h"
#include "host/replay/replay_driver.h"
#include "host/replay/replay_script.h"
#include "tools/zemra/image_lookup.h"
#include "tools/zemra/system_setup.h"

namespace zemra::tool {
namespace {

const char kReplayUsage[] =
    "usage: zemra replay REC.mcap OBJECT [--image IMAGE]\n\n"
    "Runs OBJECT's image alone, in an object host of its own, against what the recording\n"
    "REC.mcap (zemra run --record) holds for it: every message delivered to it with the\n"
    "regions it was handed, the replies it got and the kernel's answers to its requests, in\n"
    "their order. Compares everything it sends (requests, messages, replies, and the contents\n"
    "of the regions its messages hand over) with the recording. Prints \"identical\" (exit\n"
    "status 0) or the first difference: time, message or region, field or offset (exit 1).\n\n"
    "options:\n"
    "  --image IMAGE  replay IMAGE (a path, or a name found as zemra run finds one) in\n"
    "                 OBJECT's place: a change checked against a recorded run\n"
    "  -h, --help     show this help\n";

struct ReplayArguments {
  std::string recording;
  std::string object;
  // Empty means no replacement was given, and the image is then looked up under the object's own
  // name.
  std::string image;
};

// Empty when the arguments are right; else what is wrong with them.
std::string Parse(const std::vector<std::string>& args, ReplayArguments* out) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--image") {
      if (i + 1 == args.size()) return "--image needs an IMAGE";
      // Steps past the value so that the loop doesn't read it again; whatever follows is taken,
      // even a word that begins with a dash.
      out->image = args[++i];
    } else if (args[i].rfind("--image=", 0) == 0) {
      // Skips the 8 characters of "--image=", so "--image=a.so" gives "a.so". When the option is
      // repeated, the last one wins.
      out->image = args[i].substr(8);
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      // The size test lets a lone "-" through as a positional argument.
      return "unknown option " + args[i];
    } else {
      positional.push_back(args[i]);
    }
  }
  // Checked after the loop, so options may stand before, between or after the two names.
  if (positional.size() != 2) return "give a recording and an OBJECT";
  out->recording = positional[0];
  out->object = positional[1];
  return "";
}

}  // namespace

int Replay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kReplayUsage << std::flush;
    return 0;
  }
  ReplayArguments arguments;
  if (std::string wrong = Parse(args, &arguments); !wrong.empty()) {
    err << "zemra replay: " << wrong << "\n" << kReplayUsage << std::flush;
    // Only a wrong command line gets the usage text as well; the later failures print just their
    // own message.
    return 2;
  }
  // A system object's host keeps host access and descriptors that a replay does not hand it.
  if (IsSystemObject(arguments.object)) {
    err << "zemra replay: " << arguments.object
        << " is a system object; replay runs the objects of a run's images" << std::endl;
    return 2;
  }
  Result<replay::ReplayScript> script =
      replay::LoadReplayScript(arguments.recording, arguments.object);
  if (!script.ok()) {
    err << "zemra replay: " << script.error().Text() << std::endl;
    return 2;
  }
  // The script stays tied to OBJECT even when another image is run, which lets a changed build
  // meet the recorded messages.
  Result<std::string> image =
      FindImage(arguments.image.empty() ? arguments.object : arguments.image);
  if (!image.ok()) {
    err << "zemra replay: " << image.error().Text() << std::endl;
    return 2;
  }
  Result<replay::ReplayOutcome> outcome =
      replay::RunReplay(script.value(), image.value(), kernel::DefaultObjectHostPath());
  // A replay that could not be carried out is 2, kept apart from the 1 of a replay that ran and
  // differed.
  if (!outcome.ok()) {
    err << "zemra replay: " << outcome.error().Text() << std::endl;
    return 2;
  }
  if (outcome->identical) {
    out << "identical" << std::endl;
    return 0;
  }
  out << outcome->difference << std::endl;
  return 1;
}

}  // namespace zemra::tool

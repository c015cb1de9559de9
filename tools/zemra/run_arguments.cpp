// `zemra run`'s command line through CLI11: one CLI11 option per row of RunOptionTable(), each
// applied as it is parsed, so that the rows stay the one place an option is defined. CLI11's
// errors are turned into our own one-line messages, and its exceptions end here.
#include <CLI/CLI.hpp>

#include "tools/zemra/run_options.h"

namespace zemra::tool {
namespace {

// A row's value was refused; carries the row's own message.
struct Refused : CLI::ValidationError {
  explicit Refused(const std::string& text) : CLI::ValidationError("Refused", text), line(text) {}
  std::string line;
};

std::string NameIn(const std::string& arg) {
  return arg.substr(0, arg.find('='));
}

}  // namespace

Result<RunConfig> ParseRunArguments(const std::vector<std::string>& args) {
  RunConfig config;
  CLI::App app("", "zemra run");
  app.set_help_flag();  // --help is a row like the others
  app.allow_extras();   // unknown options are named below, in our words
  app.add_option("IMAGE", config.images);
  std::map<std::string, const RunOption*> byName;
  for (const RunOption& row : RunOptionTable()) {
    const std::string names = row.shortName.empty() ? row.name : row.shortName + "," + row.name;
    auto apply = [&config, &row](const std::string& value) {
      const Status applied = row.apply(config, value);
      if (!applied.ok()) throw Refused(row.name + ": " + applied.error().message);
    };
    CLI::Option* option = nullptr;
    if (row.valueName.empty()) {
      option = app.add_flag_callback(
          names, [apply] { apply(""); }, row.help);
      option->disable_flag_override();
    } else {
      option = app.add_option(
          names,
          [apply](const CLI::results_t& values) {
            for (const std::string& value : values) apply(value);
            return true;
          },
          row.help);
      option->type_name(row.valueName)->expected(1)->allow_extra_args(false);
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    option->trigger_on_parse();
    byName[row.name] = &row;
    if (!row.shortName.empty()) byName[row.shortName] = &row;
  }
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const Refused& refused) {
    return Error(refused.line);
  } catch (const CLI::ParseError& error) {
    // Which option it was: the argument CLI11 stopped at names a row.
    for (size_t i = 0; i < args.size(); ++i) {
      auto it = byName.find(NameIn(args[i]));
      if (it == byName.end()) continue;
      const RunOption& row = *it->second;
      const bool inlineValue = args[i].find('=') != std::string::npos;
      if (row.valueName.empty() && inlineValue) return Error(row.name + " takes no value");
      const bool valueFollows = i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0;
      if (!row.valueName.empty() && !inlineValue && !valueFollows) {
        return Error(row.name + " needs " + row.valueName);
      }
    }
    return Error(error.what());
  }
  for (const std::string& extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') return Error("unknown option " + NameIn(extra));
    config.images.push_back(extra);
  }
  return config;
}

}  // namespace zemra::tool

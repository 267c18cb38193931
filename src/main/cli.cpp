#include "main/cli.hpp"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace vestigar::main {

std::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err) {
  Args args;
  std::string log_level;
  CLI::App app(
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
      "vestigar");
  app.set_version_flag("-V,--version", "vestigar 0.1.0");
  // No environment variable feeds either option: CONFIG and LOG_LEVEL are only placeholders.
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  CLI::Option* level_option =
      app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
          ->type_name("LOG_LEVEL");

  // CLI11 reads "--name=" as a missing value; the empty text is a value like any other here.
  // A word right after a bare option is that option's value and stays as it is.
  std::vector<const char*> words(argv, argv + argc);
  bool is_value = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") break;
    const bool was_value = std::exchange(is_value, false);
    if (was_value) continue;
    if (word == "-c" || word == "--config" || word == "-l" || word == "--log-level") {
      is_value = true;
    } else if (word == "--config=" || word == "--log-level=") {
      words[i] = word == "--config=" ? "--config" : "--log-level";
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
      ++i;
    }
  }
  // CLI11's own exit codes (109, 114, …) are not ours: help and version end with 0, every
  // parse error with 2.
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return std::unexpected(0);
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return std::unexpected(0);
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return std::unexpected(0);
  } catch (const CLI::ParseError& error) {
    err << "error: " << error.what() << "\n\nUsage: vestigar [OPTIONS]\n\n"
        << "For more information, try --help\n";
    return std::unexpected(2);
  }
  if (level_option->count() > 0) args.log_level = std::move(log_level);
  return args;
}

}  // namespace vestigar::main

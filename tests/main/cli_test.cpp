/*
 * Checks parse_args inside the test process: a list of words goes in, and the returned
 * std::expected comes back together with the text written to each stream. A successful parse
 * yields the configuration path and an optional log level and prints nothing. Help, version and
 * usage errors yield an exit status instead, with their text on standard output for status 0 and
 * on standard error for status 2. Every test goes through the parse helper, which supplies the
 * program name, so cases list just the words after it.
 */
#include "main/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vestigar::main {
namespace {

using testing::HasSubstr;

struct Parsed {
  std::expected<Args, int> result;
  std::string out;
  std::string err;
};

// The pointers in argv borrow from the strings in words, so the program name is inserted before
// the first pointer is taken; a later insertion could move the strings and leave the pointers
// dangling. No null pointer ends the array, so its size is its only bound.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vestigar");
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CliTest, ReadsBothOptionsInEveryForm) {
  struct Case {
    std::vector<std::string> words;
    std::string config;
    std::optional<std::string> log_level;
  };
  // An option that needs a value takes the next word even when it looks like an option: after
  // "-l", the word "--log-level=" becomes the level itself.
  const Case cases[] = {
      {{}, "vestigar.yaml", std::nullopt},
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"-ca.yaml"}, "a.yaml", std::nullopt},
      {{"--config", "dir/b.yaml"}, "dir/b.yaml", std::nullopt},
      {{"--config=c.yaml"}, "c.yaml", std::nullopt},
      {{"-l", "debug"}, "vestigar.yaml", "debug"},
      {{"--log-level", "info,vestigar::server=debug"},
       "vestigar.yaml",
       "info,vestigar::server=debug"},
      {{"--log-level=warn", "-c", "x"}, "x", "warn"},
      // Any text is accepted here; the filter decides what it means.
      {{"-l", "loud"}, "vestigar.yaml", "loud"},
      // Given but empty is not the same as absent: it lets nothing through.
      {{"--log-level="}, "vestigar.yaml", ""},
      {{"-l", ""}, "vestigar.yaml", ""},
      {{"--config=", "-l", "--log-level="}, "", "--log-level="},
      {{"-c", "--log-level="}, "--log-level=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Parsed parsed = parse(c.words);
    // Stops the test here on failure, because the lines below dereference the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(parsed.result.has_value()) << parsed.err;
    EXPECT_EQ(parsed.result->config, c.config);
    EXPECT_EQ(parsed.result->log_level, c.log_level);
    EXPECT_EQ(parsed.out + parsed.err, "");
  }
}

TEST(CliTest, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  for (const std::string flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const Parsed parsed = parse({flag});
    ASSERT_FALSE(parsed.result.has_value());
    EXPECT_EQ(parsed.result.error(), 0);
    EXPECT_EQ(parsed.err, "");
    EXPECT_THAT(parsed.out, HasSubstr("Local LLM preprocessor - guards the boundary between "
                                      "workspace and remote inference APIs"));
    EXPECT_THAT(parsed.out, HasSubstr("-c,--config CONFIG"));
    EXPECT_THAT(parsed.out, HasSubstr("vestigar.yaml"));
    EXPECT_THAT(parsed.out, HasSubstr("Configuration file path"));
    EXPECT_THAT(parsed.out, HasSubstr("-l,--log-level LOG_LEVEL"));
    EXPECT_THAT(parsed.out, HasSubstr("Log level (trace, debug, info, warn, error)"));
    EXPECT_THAT(parsed.out, HasSubstr("-V,--version"));
  }
  for (const std::string flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const Parsed parsed = parse({flag});
    ASSERT_FALSE(parsed.result.has_value());
    EXPECT_EQ(parsed.result.error(), 0);
    EXPECT_EQ(parsed.out, "vestigar 0.1.0\n");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CliTest, ParseErrorsEndWithStatusTwoAndAUsageLine) {
  const std::vector<std::string> cases[] = {
      {"--port", "9000"}, {"-c"}, {"--log-level"}, {"serve"}, {"-x"}, {"--config"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    const Parsed parsed = parse(words);
    ASSERT_FALSE(parsed.result.has_value());
    EXPECT_EQ(parsed.result.error(), 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_THAT(parsed.err, HasSubstr("Usage: vestigar [OPTIONS]"));
  }
}

TEST(CliTest, EnvironmentVariablesDoNotFeedTheOptions) {
  ::setenv("CONFIG", "from-env.yaml", 1);
  ::setenv("LOG_LEVEL", "trace", 1);
  // Both variables are removed before the first assertion, so a failed one, which returns at once,
  // cannot leave them set for later tests in this process.
  const Parsed parsed = parse({});
  ::unsetenv("CONFIG");
  ::unsetenv("LOG_LEVEL");
  ASSERT_TRUE(parsed.result.has_value());
  EXPECT_EQ(parsed.result->config, "vestigar.yaml");
  EXPECT_EQ(parsed.result->log_level, std::nullopt);
}

}  // namespace
}  // namespace vestigar::main

// Runs the built program as a child process and checks what a user sees.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "log/temp_dir.hpp"
#include "main/child_process.hpp"
#include "support/curl_post.hpp"
#include "support/fake_http_server.hpp"

namespace vestigar::main {
namespace {

using namespace std::chrono_literals;
using log::testing_support::read_file;
using log::testing_support::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::Child;
using testing_support::ChildOptions;

// An upper bound on each wait, not a delay: it matters only when the child hangs or never prints
// the expected text.
constexpr auto kLimit = 30s;

// A bind address that fails the address check: start-up stops after its two start records and
// before any socket is opened.
constexpr std::string_view kStopsBeforeServing = "server:\n  bind: \"localhost:8080\"\n";

// Parent folders are made first, since an ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the whole text is in the file before a child is
// started.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the program to its end, with dir as the place where its relative paths start. Suited only
// to cases that stop on their own; a server that keeps running would use up the limit. Passing env
// replaces the default map as a whole, so a caller that still wants plain output has to name
// NO_COLOR again. A value of std::nullopt stands for a variable that is not set.
std::unique_ptr<Child> run(const TempDir& dir, std::vector<std::string> args,
                           Env env = {{"NO_COLOR", "1"}}) {
  auto child = std::make_unique<Child>(ChildOptions{std::move(args), dir.path(), std::move(env)});
  // EXPECT rather than ASSERT, because the fatal form returns without a value and so compiles only
  // in a void function.
  EXPECT_EQ(child->start_error(), "");
  EXPECT_TRUE(child->wait_for_exit(kLimit)) << "no exit in time; stdout: " << child->out();
  return child;
}

// Counts only lines ended by a line feed: "a\nb" gives just "a", and empty text gives no lines. A
// record still being written is therefore left out, and a size of 1 also proves that the line was
// ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Lists folders as well as files, at any depth and relative to dir, so comparing the set with one
// name proves that not even an empty logs folder was made.
std::set<std::string> entries_of(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(entry.path(), dir).string());
  }
  return names;
}

// The end of the first start record, from the target name on; what comes before it varies with
// time, thread and colour.
const std::string kStarting = "vestigar: Starting VESTIGAR v0.1.0";

TEST(StartupTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  TempDir dir;
  auto help = run(dir, {"--help"});
  EXPECT_EQ(help->exit_code(), 0);
  EXPECT_THAT(help->out(), HasSubstr("Local LLM preprocessor - guards the boundary between "
                                     "workspace and remote inference APIs"));
  EXPECT_THAT(help->out(), HasSubstr("--log-level"));
  EXPECT_EQ(help->err(), "");

  auto version = run(dir, {"-V"});
  EXPECT_EQ(version->exit_code(), 0);
  EXPECT_EQ(version->out(), "vestigar 0.1.0\n");
  EXPECT_EQ(version->err(), "");
}

TEST(StartupTest, UsageErrorsEndWithStatusTwoBeforeTheConfigurationIsRead) {
  TempDir dir;
  // Reading this configuration would create the logs folder.
  write_file(dir.path() / "vestigar.yaml", "logging:\n  file: logs/proxy.log\n");
  const std::vector<std::string> cases[] = {{"--port", "9000"}, {"-c"}, {"--log-level"}, {"serve"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto child = run(dir, args);
    EXPECT_EQ(child->exit_code(), 2);
    EXPECT_THAT(child->err(), HasSubstr("Usage: vestigar [OPTIONS]"));
    EXPECT_EQ(child->out(), "");
  }
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"vestigar.yaml"});
}

TEST(StartupTest, ConfigurationErrorsPrintOneErrorLineWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // written to vestigar.yaml when not empty
    std::string want_err;
  };
  // Each message is compared whole, so the quoting counts: the path a"b.yaml must be printed with
  // a backslash before its inner quote. With no configuration text the folder stays empty, and
  // neither the requested file nor the fallback exists.
  const Case cases[] = {
      {"no file anywhere",
       {},
       "",
       "Error: NotFound(\"Configuration file not found: vestigar.yaml. Create one from "
       "config/default.yaml\")\n"},
      {"requested path as given, quoted",
       {"-c", "dir/a\"b.yaml"},
       "",
       "Error: NotFound(\"Configuration file not found: dir/a\\\"b.yaml. Create one from "
       "config/default.yaml\")\n"},
      {"validation",
       {},
       "server:\n  bind: \"\"\n",
       "Error: Validation(\"server.bind must not be empty\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) write_file(dir.path() / "vestigar.yaml", c.config);
    auto child = run(dir, c.args);
    EXPECT_EQ(child->exit_code(), 1);
    EXPECT_EQ(child->err(), c.want_err);
    // Logging is installed only after the configuration has loaded.
    EXPECT_EQ(child->out(), "");
  }
}

TEST(StartupTest, LogsBothStartRecordsThenReportsABadBindAddress) {
  TempDir dir;
  write_file(dir.path() / "vestigar.yaml", kStopsBeforeServing);
  auto child = run(dir, {});
  EXPECT_EQ(child->exit_code(), 1);
  const auto lines = lines_of(child->out());
  ASSERT_EQ(lines.size(), 2u) << child->out();
  // The level is padded to five characters, which is why two spaces stand between the time and
  // INFO. The time has six fractional digits and ends in Z.
  const std::regex prefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(01\) )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  EXPECT_THAT(lines[0], testing::EndsWith(kStarting));
  EXPECT_TRUE(std::regex_search(lines[1], prefix)) << lines[1];
  EXPECT_THAT(lines[1],
              testing::EndsWith("vestigar: Configuration loaded from: \"vestigar.yaml\""));
  EXPECT_THAT(child->err(), StartsWith("Error: Config(Validation(\"Invalid bind address: "));
  EXPECT_THAT(child->err(), testing::EndsWith("\"))\n"));
  // The message must fill exactly one line, with its line feed.
  EXPECT_EQ(lines_of(child->err()).size(), 1u);
}

// Only config/default.yaml exists here, so the bind address error at the end shows that the
// fallback was read, while the start record must still name the path that was asked for. That path
// is printed escaped: a backslash becomes two, and a quote gains one in front.
TEST(StartupTest, FallbackKeepsTheRequestedPathInTheStartRecord) {
  TempDir dir;
  write_file(dir.path() / "config/default.yaml", kStopsBeforeServing);
  auto child = run(dir, {"-c", "missing\\odd\".yaml"});
  EXPECT_EQ(child->exit_code(), 1);
  EXPECT_THAT(child->out(),
              HasSubstr("vestigar: Configuration loaded from: \"missing\\\\odd\\\".yaml\"\n"));
  // The loader's own record comes before logging exists.
  EXPECT_THAT(child->out(), Not(HasSubstr("Using default configuration")));
  EXPECT_THAT(child->err(), StartsWith("Error: Config(Validation(\"Invalid bind address: "));
}

TEST(StartupTest, LogFileHoldsTheConsoleRecordsWithoutThreadId) {
  TempDir dir;
  write_file(dir.path() / "vestigar.yaml",
             std::string(kStopsBeforeServing) + "logging:\n  file: logs/proxy.log\n");
  auto child = run(dir, {});
  EXPECT_EQ(child->exit_code(), 1);
  const auto console = lines_of(child->out());
  ASSERT_EQ(console.size(), 2u) << child->out();

  // The first ten characters of a record are its date, as in 2024-01-31, and the log file carries
  // the same date as its suffix. Reading it from the record instead of the clock keeps the test
  // right when midnight passes in between.
  const std::string date = console[0].substr(0, 10);
  const auto path = dir.path() / "logs" / ("proxy.log." + date);
  ASSERT_TRUE(std::filesystem::exists(path)) << testing::PrintToString(entries_of(dir.path()));
  std::string want;
  // The line is copied because erase changes it. Removing the thread part with its leading space
  // turns "INFO ThreadId(01) vestigar:" into "INFO vestigar:", which is how the file has it; the
  // times must match to the last digit.
  for (std::string line : console) {
    const auto thread = line.find(" ThreadId(01)");
    ASSERT_NE(thread, std::string::npos) << line;
    want += line.erase(thread, std::string_view(" ThreadId(01)").size()) + "\n";
  }
  EXPECT_EQ(read_file(path), want);
}

TEST(StartupTest, NoLogFileUnlessConfigured) {
  TempDir dir;
  write_file(dir.path() / "vestigar.yaml", kStopsBeforeServing);
  auto child = run(dir, {});
  EXPECT_THAT(child->out(), HasSubstr(kStarting));
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"vestigar.yaml"});
}

// A regular file stands where a parent folder is needed, so creating blocker/logs fails. The empty
// standard output shows that start-up stops before the first start record.
TEST(StartupTest, LogFolderThatCannotBeCreatedStopsStartUp) {
  TempDir dir;
  write_file(dir.path() / "blocker", "a file where a folder should be");
  write_file(dir.path() / "vestigar.yaml",
             std::string(kStopsBeforeServing) + "logging:\n  file: blocker/logs/proxy.log\n");
  auto child = run(dir, {});
  EXPECT_NE(child->exit_code(), 0);
  EXPECT_THAT(child->err(), StartsWith("initializing rolling file appender failed"));
  EXPECT_THAT(child->err(), HasSubstr("failed to create log directory"));
  EXPECT_EQ(child->out(), "");
}

TEST(StartupTest, NoColorTurnsEscapesOffOnlyWhenNonEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> no_color;
    bool colour;
  };
  // An empty NO_COLOR counts as unset; only a value with some text turns colour off.
  const Case cases[] = {{"unset", std::nullopt, true}, {"empty", "", true}, {"one", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "vestigar.yaml",
               std::string(kStopsBeforeServing) + "logging:\n  file: proxy.log\n");
    auto child = run(dir, {}, {{"NO_COLOR", c.no_color}});
    ASSERT_THAT(child->out(), HasSubstr(kStarting));
    std::string file_text;
    // The file name ends in a date, so it is found by its prefix.
    for (const auto& name : entries_of(dir.path())) {
      if (name.starts_with("proxy.log.")) file_text = read_file(dir.path() / name);
    }
    ASSERT_THAT(file_text, HasSubstr(kStarting));
    if (c.colour) {
      // The escape codes enclose the padded level, leading space included. The file is checked as
      // well because the setting governs both outputs, and there the target follows the level
      // directly, without a thread id.
      EXPECT_THAT(child->out(), HasSubstr("\x1b[32m INFO\x1b[0m ThreadId(01) "));
      EXPECT_THAT(file_text, HasSubstr("\x1b[32m INFO\x1b[0m vestigar: "));
    } else {
      EXPECT_THAT(child->out(), Not(HasSubstr("\x1b")));
      EXPECT_THAT(file_text, Not(HasSubstr("\x1b")));
    }
  }
}

TEST(StartupTest, CommandLineLevelWinsOverTheConfiguration) {
  struct Case {
    std::string name;
    std::string config_level;
    std::vector<std::string> args;
    Env env;
    bool start_records_shown;
  };
  // The start records are at info level under the target vestigar, so they show whether the level
  // in force lets that through. A text that cannot be read falls back to info, even when the
  // configuration says error. A single unknown word such as "verbose" is readable, though: it
  // names a target, which leaves vestigar with nothing enabled. In "off,vestigar=info" the entry
  // for the target wins over the general one.
  const Case cases[] = {
      {"configured warn", "warn", {}, {}, false},
      {"configured info", "info", {}, {}, true},
      {"option beats configured error", "error", {"--log-level", "debug"}, {}, true},
      {"option beats configured info", "info", {"-l", "warn"}, {}, false},
      {"unreadable level is info", "vestigar=loud", {}, {}, true},
      {"unreadable option is info", "error", {"-l", "vestigar=debug=x"}, {}, true},
      {"bare word is a target", "verbose", {}, {}, false},
      {"empty passes nothing", "", {}, {}, false},
      {"empty option passes nothing", "info", {"--log-level="}, {}, false},
      {"target directive", "off,vestigar=info", {}, {}, true},
      {"environment is ignored", "info", {}, {{"LOG_LEVEL", "error"}, {"RUST_LOG", "error"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "vestigar.yaml", std::string(kStopsBeforeServing) +
                                                 "logging:\n  level: \"" + c.config_level + "\"\n");
    Env env = c.env;
    // Set after copying, so that cases with an empty environment also get plain output.
    env["NO_COLOR"] = "1";
    auto child = run(dir, c.args, env);
    // The bad bind address ends every case with status 1, also those that print nothing: silence
    // on standard output means filtered records, not a successful run.
    EXPECT_EQ(child->exit_code(), 1) << child->err();
    if (c.start_records_shown) {
      EXPECT_THAT(child->out(), HasSubstr(kStarting));
    } else {
      EXPECT_EQ(child->out(), "");
    }
  }
}

TEST(StartupTest, ConfigEnvironmentVariableIsIgnored) {
  TempDir dir;
  write_file(dir.path() / "vestigar.yaml", kStopsBeforeServing);
  // This file would fail too, but with the message about an empty bind, so the error text below
  // tells which of the two was loaded.
  write_file(dir.path() / "other.yaml", "server:\n  bind: \"\"\n");
  auto child = run(dir, {}, {{"NO_COLOR", "1"}, {"CONFIG", "other.yaml"}});
  EXPECT_EQ(child->exit_code(), 1);
  EXPECT_THAT(child->out(), HasSubstr("Configuration loaded from: \"vestigar.yaml\""));
  EXPECT_THAT(child->err(), StartsWith("Error: Config(Validation(\"Invalid bind address: "));
}

// These need the whole server.

TEST(ServingTest, ServesAfterTheStartRecords) {
  TempDir dir;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The start record
  // repeats the configured address, hence the 0 in the awaited text.
  write_file(dir.path() / "vestigar.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  // Started directly rather than through run, which would wait for an exit that does not come.
  Child child(ChildOptions{{}, dir.path(), {{"NO_COLOR", "1"}}});
  ASSERT_EQ(child.start_error(), "");
  // The line feed is part of the awaited text: without it the wait could end in the middle of the
  // record, and lines_of would drop that line.
  ASSERT_TRUE(child.wait_for_stdout("Starting VESTIGAR proxy server on 127.0.0.1:0\n", kLimit))
      << "stdout: " << child.out() << "\nstderr: " << child.err();
  const auto lines = lines_of(child.out());
  ASSERT_GE(lines.size(), 3u) << child.out();
  EXPECT_THAT(lines[0], testing::EndsWith(kStarting));
  // The thread number is left open here, unlike in the first two records.
  EXPECT_THAT(lines[2], HasSubstr(" INFO ThreadId("));
  EXPECT_THAT(lines[2], HasSubstr("vestigar::server: Starting VESTIGAR proxy server on"));
  child.kill();
  // Still serving when killed: it did not end on its own.
  EXPECT_EQ(child.exit_code(), -1);
  EXPECT_EQ(child.err(), "");
}

TEST(ServingTest, RaisesTheOpenFileLimitToTheHardOne) {
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  // With a hard limit of at least 512, the soft limit of 256 set below is sure to be lower, so the
  // child has something to raise.
  if (inherited.rlim_max == RLIM_INFINITY || inherited.rlim_max < 512) {
    GTEST_SKIP() << "hard limit " << inherited.rlim_max << " leaves nothing to raise here";
  }
  TempDir dir;
  write_file(dir.path() / "vestigar.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  // The child inherits a low soft limit; this process gets its own back at once.
  rlimit lowered = inherited;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Child child(ChildOptions{{}, dir.path(), {{"NO_COLOR", "1"}}});
  // Comes before any check on the child, since a failed assertion returns from the test and would
  // leave the low limit in force for the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_EQ(child.start_error(), "");
  ASSERT_TRUE(child.wait_for_stdout("Starting VESTIGAR proxy server on", kLimit))
      << "stdout: " << child.out() << "\nstderr: " << child.err();

  // Linux shows the limits of a running process here, so the child is read while it still serves.
  const std::string limits = read_file("/proc/" + std::to_string(child.pid()) + "/limits");
  const std::regex open_files(R"(Max open files\s+(\d+)\s+(\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(limits, match, open_files)) << limits;
  // The first number is the soft limit and the second the hard one. Both must equal the inherited
  // hard limit: the soft one was raised from 256, the hard one was left alone.
  EXPECT_EQ(match[1].str(), std::to_string(inherited.rlim_max));
  EXPECT_EQ(match[2].str(), std::to_string(inherited.rlim_max));
  child.kill();
}

// libcurl and the thirty-odd libraries it brings are mapped only once a transfer needs them:
// plain-http upstreams never do, an https one does.
TEST(ServingTest, LoadsLibcurlOnlyForTheFirstTransferThatNeedsIt) {
  // Answers the plain case with status 200. The https case points at a port where nothing listens,
  // so its transfer fails and the client gets 502, but libcurl has to be loaded even for that
  // attempt.
  test::FakeHttpServer plain_upstream;
  plain_upstream.enqueue(test::Reply::json(200, R"({"ok":true})"));
  const std::string plain = "http://127.0.0.1:" + std::to_string(plain_upstream.port()) + "/v1";
  const std::string tls =
      "https://127.0.0.1:" + std::to_string(test::FakeHttpServer::closed_port()) + "/v1";
  const std::string request = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  for (const auto& [upstream, status, loaded] :
       {std::tuple{plain, 200u, false}, std::tuple{tls, 502u, true}}) {
    SCOPED_TRACE(upstream);
    TempDir dir;
    // A real port number is needed, since the test connects to the child; with port 0 the start
    // record would not reveal the chosen one.
    const std::uint16_t port = test::FakeHttpServer::closed_port();
    write_file(dir.path() / "vestigar.yaml",
               "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstream-url: \"" +
                   upstream + "\"\n");
    Child child(ChildOptions{{}, dir.path(), {{"NO_COLOR", "1"}}});
    ASSERT_EQ(child.start_error(), "");
    ASSERT_TRUE(child.wait_for_stdout("Starting VESTIGAR proxy server on", kLimit))
        << "stdout: " << child.out() << "\nstderr: " << child.err();
    const std::string maps = "/proc/" + std::to_string(child.pid()) + "/maps";
    // Read before the first request, to show that starting up does not load the library either.
    // The map is the child's own, so whatever this test process has loaded for its requests does
    // not count.
    EXPECT_THAT(read_file(maps), Not(HasSubstr("libcurl")));

    const test::HttpAnswer answer = test::curl_post(
        test::Protocol::Http1, "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
        request, {"x-vestigar-bypass: true"});
    EXPECT_EQ(answer.status, status) << answer.curl_error << answer.body;
    if (loaded) {
      EXPECT_THAT(read_file(maps), HasSubstr("libcurl"));
    } else {
      EXPECT_THAT(read_file(maps), Not(HasSubstr("libcurl")));
    }
    child.kill();
  }
}

TEST(ServingTest, PortInUseEndsWithAnIoError) {
  // Holds a port for as long as the child runs. It is bound to port 0 on the loopback address, and
  // getsockname then tells which port the system chose, so the configuration can name one that is
  // surely taken.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  TempDir dir;
  write_file(dir.path() / "vestigar.yaml", "server:\n  bind: \"" + bind + "\"\n");
  auto child = run(dir, {});
  ::close(holder);
  EXPECT_EQ(child->exit_code(), 1);
  const auto lines = lines_of(child->out());
  // The server record is written before the port is opened, so it appears even though serving
  // fails.
  ASSERT_GE(lines.size(), 3u) << child->out();
  EXPECT_THAT(lines[2], testing::EndsWith("Starting VESTIGAR proxy server on " + bind));
  EXPECT_THAT(child->err(), StartsWith("Error: Io("));
  EXPECT_EQ(lines_of(child->err()).size(), 1u) << child->err();
}

}  // namespace
}  // namespace vestigar::main

/*
 * Exercises the path from a file on disk to a checked Config. The validation rules run first, on
 * configurations edited in memory. Single files then go through from_file, which keeps read, parse
 * and validation failures apart by kind. Last, load chooses among the requested file,
 * config/default.yaml in the working directory and a per-user file. TempDir, WorkingDirectory and
 * EnvVar change the file system or the process and undo it in their destructors, and LoadTest
 * stacks them so that the directories outlive the settings pointing into them. The working
 * directory and the environment belong to the whole process, so these tests must not run on
 * parallel threads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp, setenv, unsetenv
#include <unistd.h>  // getcwd, chdir

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/user_config_path.hpp"
#include "log/log.hpp"
#include "support/log_records.hpp"

namespace vestigar::config {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under the system's temporary path, from construction until the destructor
// deletes it with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six X at the end and overwrites them in place, so the pattern is a mutable
    // string and path_ takes it after the call.
    std::string pattern = (fs::temp_directory_path() / "vestigar-config-XXXXXX").string();
    // A fatal ASSERT expands to a return with a value, which a constructor cannot contain, so the
    // failure is recorded as a non-fatal one.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code does not throw on a file system error; an exception leaving
    // a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes one file below the directory and returns its full path. Missing parents are created
  // first, so "config/default.yaml" works in an empty directory, and an existing file is replaced.
  fs::path write(const fs::path& relative, const std::string& content) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before a test reads it. Binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  fs::path path_;
};

// Changes the working directory for one test and restores it.
class WorkingDirectory {
 public:
  // The initialiser saves the current path before the body changes it; the other way round the
  // destructor would return to the test's own directory.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Sets or clears one environment variable for one test and restores it.
class EnvVar {
 public:
  // The name is kept as a pointer and must outlive the object, which the string literals passed
  // here do. The old value is saved before set() replaces it.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value);
  }
  // No saved value means the variable was unset, so it is removed again. One that was set to an
  // empty text comes back as empty, not as unset.
  ~EnvVar() { set(previous_ ? previous_->c_str() : nullptr); }

 private:
  // nullptr removes the variable while "" sets it to an empty text; the per-user path test relies
  // on telling the two apart.
  void set(const char* value) const {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> previous_;
};

// The three documents differ just in server.bind, so the bind address of a loaded Config tells
// which file it came from.
const char* const kValid = "server:\n  bind: 127.0.0.1:1\n";
const char* const kDefaultMarker = "server:\n  bind: from-default:1\n";
const char* const kUserMarker = "server:\n  bind: from-user:1\n";

// --- Validation ---------------------------------------------------------------------------------

TEST(Validate, RulesInOrder) {
  // Each row edits a default Config and names the exact message expected. Rows that break two
  // fields pin the order of the checks, because the message covers the first broken rule alone.
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* broken;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"blank bind counts as content", [](Config& c) { c.server.bind = " "; }, nullptr},
      {"empty bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
      {"empty endpoint", [](Config& c) { c.llm.endpoint.clear(); },
       "llm.endpoint must not be empty"},
      {"response limit 1024", [](Config& c) { c.server.max_response_bytes = 1024; }, nullptr},
      {"response limit 1023", [](Config& c) { c.server.max_response_bytes = 1023; },
       "server.max_response_bytes must be at least 1024"},
      {"response limit 0", [](Config& c) { c.server.max_response_bytes = 0; },
       "server.max_response_bytes must be at least 1024"},
      {"response limit broken before endpoint",
       [](Config& c) {
         // The limit of 1 is below 1024 and the endpoint is empty as well; the message about the
         // limit shows that it is checked before the endpoint.
         c.server.max_response_bytes = 1;
         c.llm.endpoint.clear();
       },
       "server.max_response_bytes must be at least 1024"},
      {"bind and endpoint empty: bind only",
       [](Config& c) {
         // Both texts are empty, and the bind address is the one reported.
         c.server.bind.clear();
         c.llm.endpoint.clear();
       },
       "server.bind must not be empty"},
      {"threshold 0.0", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, nullptr},
      {"threshold 1.0", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, nullptr},
      {"threshold NaN",
       [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN(); },
       nullptr},
      {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold -0.1", [](Config& c) { c.routing.confidence_threshold = -0.1f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold +inf",
       [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::infinity(); },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
       "image_pipeline.max_dimension must be greater than 0"},
      {"max dimension 0 and quality 0: dimension only",
       [](Config& c) {
         // Zero breaks both image rules; the dimension is checked ahead of the quality.
         c.image_pipeline.max_dimension = 0;
         c.image_pipeline.jpeg_quality = 0;
       },
       "image_pipeline.max_dimension must be greater than 0"},
      {"quality 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"quality 1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, nullptr},
      {"quality 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
      {"quality 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"body limit 1024", [](Config& c) { c.server.max_body_bytes = 1024; }, nullptr},
      {"body limit 1023", [](Config& c) { c.server.max_body_bytes = 1023; },
       "server.max_body_bytes must be at least 1024"},
      {"body limit 0", [](Config& c) { c.server.max_body_bytes = 0; },
       "server.max_body_bytes must be at least 1024"},
      {"answers by the model", [](Config& c) { c.routing.local_answers = "model"; }, nullptr},
      {"streams through the pipeline", [](Config& c) { c.routing.streams = "pipeline"; }, nullptr},
      {"answers in another letter case", [](Config& c) { c.routing.local_answers = "Model"; },
       "routing.local_answers must be fixed or model"},
      {"answers empty", [](Config& c) { c.routing.local_answers.clear(); },
       "routing.local_answers must be fixed or model"},
      {"streams with a blank", [](Config& c) { c.routing.streams = "pipeline "; },
       "routing.streams must be bypass or pipeline"},
      {"answers broken before streams",
       [](Config& c) {
         // Neither word is accepted for its key, and local_answers is reported ahead of streams.
         c.routing.local_answers = "llm";
         c.routing.streams = "always";
       },
       "routing.local_answers must be fixed or model"},
      {"max connections 0", [](Config& c) { c.server.max_connections = 0; },
       "server.max_connections must be between 1 and 1000000"},
      {"max connections 1", [](Config& c) { c.server.max_connections = 1; }, nullptr},
      {"max connections 1000000", [](Config& c) { c.server.max_connections = 1000000; }, nullptr},
      {"max connections 1000001", [](Config& c) { c.server.max_connections = 1000001; },
       "server.max_connections must be between 1 and 1000000"},
      {"max connections 0 and quality 0: quality only",
       [](Config& c) {
         // The connection limit is a server key but is checked after the image rules, so the
         // quality is what gets reported.
         c.server.max_connections = 0;
         c.image_pipeline.jpeg_quality = 0;
       },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"threshold broken after endpoint",
       [](Config& c) {
         // 2.0 is above the allowed 1.0, yet the empty endpoint is found first.
         c.llm.endpoint.clear();
         c.routing.confidence_threshold = 2.0f;
       },
       "llm.endpoint must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Config for each row keeps one row's edit from leaking into the next.
    Config config;
    c.edit(config);
    const auto got = Config::validate(config);
    if (c.broken == nullptr) {
      // The streamed text is evaluated just when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      // Fatal, because the next lines read error(), which exists only on a failed result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ConfigError::Kind::Validation);
      EXPECT_EQ(got.error().message(), c.broken);
    }
  }
}

// --- Reading one file ---------------------------------------------------------------------------

TEST(FromFile, ReadsMapsAndValidates) {
  const TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    // Rows that expect success leave this as {}; it is not compared when display is nullptr.
    ConfigError::Kind kind;
    const char* display;  // nullptr: success
  };
  // The kind shows which stage refused the file. A quality of 0 fits u8 and fails the later range
  // check, so it is a Validation error, while 256 does not fit u8 and is a Parse error at column
  // 17, after two blanks and the 14 characters of "jpeg-quality: ". Bytes that are not UTF-8 are
  // refused while reading, as FileRead.
  const Case cases[] = {
      {"empty mapping", "{}\n", {}, nullptr},
      {"quality 0 is refused by validation", "image-pipeline:\n  jpeg-quality: 0\n",
       ConfigError::Kind::Validation,
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100"},
      {"quality 256 is a parse error", "image-pipeline:\n  jpeg-quality: 256\n",
       ConfigError::Kind::Parse,
       "Failed to parse configuration: image-pipeline.jpeg-quality: invalid value: integer "
       "`256`, expected u8 at line 2 column 17"},
      {"NaN threshold passes", "routing:\n  confidence-threshold: .nan\n", {}, nullptr},
      {"threshold 1.01", "routing:\n  confidence-threshold: 1.01\n", ConfigError::Kind::Validation,
       "Invalid configuration: routing.confidence_threshold must be between 0.0 and 1.0"},
      {"response limit below 1024", "server:\n  max-response-bytes: 1000\n",
       ConfigError::Kind::Validation,
       "Invalid configuration: server.max_response_bytes must be at least 1024"},
      {"unknown answer mode", "routing:\n  local-answers: remote\n", ConfigError::Kind::Validation,
       "Invalid configuration: routing.local_answers must be fixed or model"},
      {"body limit below 1024", "server:\n  max-body-bytes: 512\n", ConfigError::Kind::Validation,
       "Invalid configuration: server.max_body_bytes must be at least 1024"},
      {"bind and endpoint empty", "server:\n  bind: ''\nllm:\n  endpoint: \"\"\n",
       ConfigError::Kind::Validation, "Invalid configuration: server.bind must not be empty"},
      {"invalid UTF-8", "server:\n  bind: \"\xC3\x28\"\n", ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"UTF-16 surrogate encoded as UTF-8", "llm:\n  model: \xED\xA0\x80\n",
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"overlong encoding", "llm:\n  model: \xC0\xAF\n", ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running index gives each row a file of its own, case0.yaml, case1.yaml and so on.
    const fs::path file = dir.write("case" + std::to_string(index++) + ".yaml", c.content);
    const auto got = Config::from_file(file.string());
    if (c.display == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().display(), c.display);
    }
  }
}

TEST(FromFile, KeepsMultibyteText) {
  const TempDir dir;
  // The three special characters take 2, 3 and 4 bytes in UTF-8, so each multibyte length is read
  // once.
  const fs::path file = dir.write("c.yaml", "llm:\n  model: \"modèle-€-𝄞\"\n");
  const auto got = Config::from_file(file.string());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->llm.model, "modèle-€-𝄞");
}

// A read failure has three renderings: display() with a prefix for the kind, debug() with the code
// and kind spelt out, and cause() with the system's text alone.
TEST(FromFile, ReadFailuresCarryTheSystemError) {
  const TempDir dir;
  const auto missing = Config::from_file((dir.path() / "absent.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(missing.error().display(),
            "Failed to read configuration file: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(),
            "FileRead(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(missing.error().cause(), "No such file or directory (os error 2)");

  // The path exists but cannot be read as a file. Code 21 is EISDIR on Linux, as 2 above is
  // ENOENT.
  const auto directory = Config::from_file(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().debug(),
            "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })");

  // The byte FF never occurs in UTF-8. This error does not come from the system, so its debug form
  // has a kind and a message but no code.
  const fs::path bad = dir.write("bad.yaml", "\xFF\n");
  const auto invalid = Config::from_file(bad.string());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().debug(),
            "FileRead(Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" "
            "})");
}

// Ties the shipped document to the defaults in the code: a default changed in one place must be
// changed in the other. The macro has to be a string literal, since it is joined to the path at
// compile time.
TEST(DefaultFile, LoadsAsTheDefaultConfiguration) {
  const auto got = Config::from_file(VESTIGAR_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(*got == Config{});
}

// --- Discovery ----------------------------------------------------------------------------------

// An empty working directory and an empty per-user folder, both restored afterwards.
class LoadTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so both directories exist before cwd_ enters one
  // and xdg_ points to the other. The temporary path lives until EnvVar's constructor returns, and
  // setenv copies the text.
  LoadTest() : cwd_(work_.path()), xdg_("XDG_CONFIG_HOME", xdg_root().c_str()) {}

  fs::path xdg_root() const { return user_.path(); }
  // Writes where the loader looks below XDG_CONFIG_HOME, and returns the full path because the log
  // message names it.
  fs::path write_user(const std::string& content) const {
    return user_.write("vestigar/config.yaml", content);
  }
  // Lands in the current directory of the test, where the loader finds it by the relative path
  // config/default.yaml.
  void write_default(const std::string& content) const {
    work_.write("config/default.yaml", content);
  }
  void write_work(const std::string& name, const std::string& content) const {
    work_.write(name, content);
  }

  // Destruction runs in reverse, so the environment and the working directory are restored before
  // these two directories are deleted. Keep them declared first.
  TempDir work_;
  TempDir user_;
  WorkingDirectory cwd_;
  EnvVar xdg_;
  test::LogRecords capture_;
};

TEST_F(LoadTest, RequestedFileWinsAndLogsNothing) {
  // All three candidates exist with different bind addresses, so the result shows the choice and
  // not just that something loaded.
  write_work("mine.yaml", kValid);
  write_default(kDefaultMarker);
  write_user(kUserMarker);
  const auto got = Config::load("mine.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "127.0.0.1:1");
  // The fallbacks below log one line each; a file the caller asked for is used silently.
  EXPECT_TRUE(capture_.all().empty());
}

TEST_F(LoadTest, RequestedEmptyMappingIsTheDefaultConfiguration) {
  write_work("vestigar.yaml", "{}\n");
  const auto got = Config::load("vestigar.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(*got == Config{});
}

TEST_F(LoadTest, FallsBackToTheDefaultDocument) {
  // The requested vestigar.yaml is absent and both fallbacks exist, so this also shows that the
  // default document comes before the user's.
  write_default(kDefaultMarker);
  write_user(kUserMarker);
  const auto got = Config::load("vestigar.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "from-default:1");
  const auto records = capture_.all();
  // Fatal, so that records[0] is not read from an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "vestigar::config");
  EXPECT_EQ(records[0].message, "Using default configuration from: config/default.yaml");
}

TEST_F(LoadTest, FallsBackToTheUserDocument) {
  // No default document is written, which leaves the per-user file as the last candidate.
  const fs::path user = write_user(kUserMarker);
  const auto got = Config::load("vestigar.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "from-user:1");
  const auto records = capture_.all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "vestigar::config");
  EXPECT_EQ(records[0].message, "Using user configuration from: " + user.string());
}

TEST_F(LoadTest, ExistingCandidatesNeverFallBack) {
  struct Case {
    const char* name;
    const char* requested;  // written under this name when `requested_content` is set
    const char* requested_content;
    const char* default_content;  // nullptr: no default document
    ConfigError::Kind kind;
  };
  // A candidate that exists is final, even when it cannot be used. In the third row "config" is a
  // directory because write_default creates config/default.yaml inside it.
  const Case cases[] = {
      {"requested file with a syntax error", "broken.yaml", "server: [\n", kValid,
       ConfigError::Kind::Parse},
      {"requested file failing validation", "invalid.yaml", "server:\n  bind: ''\n", kValid,
       ConfigError::Kind::Validation},
      {"requested path is a directory", "config", nullptr, kValid, ConfigError::Kind::FileRead},
      {"broken default document", "absent.yaml", nullptr, "llm: [\n", ConfigError::Kind::Parse},
  };
  // A valid user document stays in place for all rows, so a wrong fallback would succeed and fail
  // the test.
  write_user(kUserMarker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.requested_content != nullptr) write_work(c.requested, c.requested_content);
    // The rows share one directory and later files replace earlier ones. A new row with nullptr
    // here would still see the default document the row before it left.
    if (c.default_content != nullptr) write_default(c.default_content);
    const auto got = Config::load(c.requested);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
  }
}

TEST_F(LoadTest, FollowsSymbolicLinks) {
  write_work("real.yaml", kValid);
  // A relative target is resolved from the directory of the link, which is the test's working
  // directory here.
  fs::create_symlink("real.yaml", "link.yaml");
  fs::create_symlink("nowhere.yaml", "dangling.yaml");
  write_default(kDefaultMarker);
  const auto linked = Config::load("link.yaml");
  ASSERT_TRUE(linked.has_value()) << linked.error().display();
  EXPECT_EQ(linked->server.bind, "127.0.0.1:1");
  // A link whose target is missing does not exist: the fallback is used.
  const auto dangling = Config::load("dangling.yaml");
  ASSERT_TRUE(dangling.has_value()) << dangling.error().display();
  EXPECT_EQ(dangling->server.bind, "from-default:1");
}

TEST_F(LoadTest, NothingFoundNamesTheRequestedPathAsGiven) {
  // The path holds a "..", a quote and a backslash. It is reported as typed, neither normalised
  // nor made absolute.
  const auto got = Config::load("./sub/../a\"b\\c.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(got.error().display(),
            "Configuration file not found: ./sub/../a\"b\\c.yaml. Create one from "
            "config/default.yaml");
  // The debug form puts the message in quotes and escapes the quote and the backslash within it;
  // display() leaves both alone.
  EXPECT_EQ(got.error().debug(),
            "NotFound(\"Configuration file not found: ./sub/../a\\\"b\\\\c.yaml. Create one from "
            "config/default.yaml\")");
  // Nothing failed underneath, as no file was opened, so there is no cause to report.
  EXPECT_EQ(got.error().cause(), std::nullopt);
  EXPECT_TRUE(capture_.all().empty());
}

// --- Per-user path ------------------------------------------------------------------------------

TEST(UserConfigPath, PosixEnvironment) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<fs::path> want;
  };
  // XDG_CONFIG_HOME counts when it is an absolute path; a relative or empty one falls through to
  // .config below HOME. An empty HOME is treated like a missing one, and the result is then
  // nullopt.
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", "/xdg", "/home/u", fs::path("/xdg/vestigar/config.yaml")},
      {"relative XDG_CONFIG_HOME is ignored", "rel/xdg", "/home/u",
       fs::path("/home/u/.config/vestigar/config.yaml")},
      {"empty XDG_CONFIG_HOME is ignored", "", "/home/u",
       fs::path("/home/u/.config/vestigar/config.yaml")},
      {"HOME only", nullptr, "/home/u", fs::path("/home/u/.config/vestigar/config.yaml")},
      {"empty HOME", nullptr, "", std::nullopt},
      {"neither", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared in each pass, so the values of the machine running the
    // test have no influence. They are restored before the next row.
    const EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    const EnvVar home("HOME", c.home);
    EXPECT_EQ(user_config_path(), c.want);
  }
}

}  // namespace
}  // namespace vestigar::config

/*
 * Checks which Route decide_route picks and the single debug line it writes about the choice. Each
 * table row is a classification plus a routing config; the fixture installs a capturing logger,
 * and the row is checked against both the returned route and the captured message. The rows fix
 * the order of the rules: the local list, then the remote list, then the confidence threshold, and
 * only then the built-in route of the intent. The message names the rule that applied, so two
 * rules leading to the same route are still told apart.
 */
#include "intent/route.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace vestigar::intent {
namespace {

// Owns copies of the text, because the logger receives views that need not outlive the call to
// write().
struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

// Collects log records in memory until take() fetches them. The mutex covers both sides, so
// writing and taking may happen on different threads.
class CapturingLogger final : public log::Logger {
 public:
  // Accepts every level and target; a filter here could hide the debug line that the table
  // expects.
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(log::Level level, std::string_view target,
             std::string_view message) noexcept override {
    const std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Record> take() {
    const std::lock_guard lock(mutex_);
    // Hands the records over and leaves an empty vector behind, so each table row sees only what
    // was logged since the previous take().
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs the logger for the length of one test. The logger is a member, so it exists before
// SetUp() registers its address.
class DecideRoute : public ::testing::Test {
 protected:
  void SetUp() override { log::set_capture(&logger_); }
  // Must run before logger_ is destroyed, or the log module would keep a dangling pointer.
  // GoogleTest calls TearDown() ahead of the fixture's destructor.
  void TearDown() override { log::set_capture(nullptr); }
  CapturingLogger logger_;
};

// Shortens the table rows. The initialiser is positional, so the order of the parameters has to
// follow the members of RoutingConfig.
config::RoutingConfig routing(std::vector<std::string> local, std::vector<std::string> remote,
                              float threshold, bool fallback_to_remote) {
  return config::RoutingConfig{std::move(local), std::move(remote), threshold, fallback_to_remote};
}

// Comparisons with NaN are false, so a NaN on either side never counts as reaching the threshold,
// not even one of -infinity.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  const char* name;
  Intent intent;
  float confidence;
  config::RoutingConfig routing;
  Route want;
  // The confidence appears only in the low-confidence messages. It is printed with the fewest
  // digits that read back as the same float and without an exponent: 0.7f gives 0.7, 1e-7f gives
  // 0.0000001 and 3e10f gives 30000000000.
  std::string log;
};

TEST_F(DecideRoute, Table) {
  // The first two rows depend on the default lists: they must name SHELL as local and EXPLORATION
  // as remote. The other rows bring their own lists, mostly empty ones, to reach the later rules.
  const config::RoutingConfig defaults;
  // Reaching the threshold exactly is enough: 0.8 against 0.8 is confident, 0.79 is not. Below it
  // the intent no longer matters and fallback_to_remote alone chooses between RemoteOnly and
  // LocalThenRemote. At or above it that flag matters only for Unknown.
  const Case cases[] = {
      {"explicit local by default list", Intent::Shell, 0.1f, defaults, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {"explicit remote by default list", Intent::Exploration, 0.0f, defaults, Route::RemoteOnly,
       "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
      {"listed in both: local wins", Intent::Debug, 0.0f, routing({"DEBUG"}, {"DEBUG"}, 0.8f, true),
       Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {"list entries ignore ASCII case", Intent::SimpleCode, 0.0f,
       routing({"simple_CODE"}, {}, 0.8f, true), Route::LocalOnly,
       "Routing: SIMPLE_CODE -> LOCAL_ONLY (explicit)"},
      {"no normalisation beyond case", Intent::SimpleCode, 0.0f,
       routing({"simple-code", " SIMPLE_CODE", "SIMPLE_CODE ", "SIMPLECODE"}, {}, 0.8f, false),
       Route::LocalThenRemote, "Routing: SIMPLE_CODE (0) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"lower-case entry matches", Intent::Shell, 0.0f, routing({"shell"}, {}, 0.8f, true),
       Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {"equality is confident", Intent::Shell, 0.8f, routing({}, {}, 0.8f, true), Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {"meta confident", Intent::Meta, 0.95f, routing({}, {}, 0.8f, true), Route::LocalOnly,
       "Routing: META -> LOCAL_ONLY (high confidence)"},
      {"just below is not", Intent::Shell, 0.79f, routing({}, {}, 0.8f, false),
       Route::LocalThenRemote, "Routing: SHELL (0.79) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"low confidence fallback to remote", Intent::Shell, 0.79f, routing({}, {}, 0.8f, true),
       Route::RemoteOnly, "Routing: SHELL (0.79) -> REMOTE_ONLY (low confidence fallback)"},
      {"low confidence ignores the intent", Intent::Architecture, 0.1f,
       routing({}, {}, 0.7f, false), Route::LocalThenRemote,
       "Routing: ARCHITECTURE (0.1) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"simple code confident", Intent::SimpleCode, 0.9f, routing({}, {}, 0.7f, true),
       Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {"debug confident", Intent::Debug, 0.75f, routing({}, {}, 0.7f, true), Route::LocalThenRemote,
       "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {"review confident", Intent::Review, 1.0f, routing({}, {}, 0.7f, true),
       Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {"vision confident", Intent::Vision, 0.8f, routing({}, {}, 0.7f, false),
       Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {"architecture confident", Intent::Architecture, 0.7f, routing({}, {}, 0.7f, false),
       Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {"exploration confident", Intent::Exploration, 2.0f, routing({}, {}, 0.7f, false),
       Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
      {"unknown confident, no fallback", Intent::Unknown, 0.9f, routing({}, {}, 0.7f, false),
       Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      {"unknown confident, fallback", Intent::Unknown, 0.9f, routing({}, {}, 0.7f, true),
       Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {"unknown at keyword default is low", Intent::Unknown, 0.3f, routing({}, {}, 0.5f, false),
       Route::LocalThenRemote, "Routing: UNKNOWN (0.3) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"not a number is below every threshold", Intent::Shell, kNaN, routing({}, {}, -kInf, false),
       Route::LocalThenRemote, "Routing: SHELL (NaN) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"threshold not a number", Intent::Shell, 1.0f, routing({}, {}, kNaN, true),
       Route::RemoteOnly, "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"},
      {"negative infinity", Intent::Debug, -kInf, routing({}, {}, 0.5f, true), Route::RemoteOnly,
       "Routing: DEBUG (-inf) -> REMOTE_ONLY (low confidence fallback)"},
      {"infinity is confident", Intent::Debug, kInf, routing({}, {}, 0.5f, true),
       Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {"large value without exponent", Intent::Debug, 3e10f, routing({}, {}, kInf, true),
       Route::RemoteOnly, "Routing: DEBUG (30000000000) -> REMOTE_ONLY (low confidence fallback)"},
      {"tiny value without exponent", Intent::Debug, 1e-7f, routing({}, {}, 0.5f, true),
       Route::RemoteOnly, "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
      {"negative value", Intent::Debug, -0.25f, routing({}, {}, 0.5f, true), Route::RemoteOnly,
       "Routing: DEBUG (-0.25) -> REMOTE_ONLY (low confidence fallback)"},
      {"negative zero", Intent::Debug, -0.0f, routing({}, {}, 0.5f, true), Route::RemoteOnly,
       "Routing: DEBUG (-0) -> REMOTE_ONLY (low confidence fallback)"},
      {"largest float", Intent::Debug, 3.4028235e38f, routing({}, {}, kInf, true),
       Route::RemoteOnly,
       "Routing: DEBUG (340282350000000000000000000000000000000) -> REMOTE_ONLY (low confidence "
       "fallback)"},
      {"smallest subnormal", Intent::Debug, 1e-45f, routing({}, {}, 0.5f, true), Route::RemoteOnly,
       "Routing: DEBUG (0.000000000000000000000000000000000000000000001) -> REMOTE_ONLY (low "
       "confidence fallback)"},
      {"digits on both sides", Intent::Debug, 123.456f, routing({}, {}, 500.0f, true),
       Route::RemoteOnly, "Routing: DEBUG (123.456) -> REMOTE_ONLY (low confidence fallback)"},
      {"integer with trailing zeros", Intent::Debug, 1200.0f, routing({}, {}, 5000.0f, true),
       Route::RemoteOnly, "Routing: DEBUG (1200) -> REMOTE_ONLY (low confidence fallback)"},
      {"shortest round trip", Intent::Debug, 0.7f, routing({}, {}, 0.75f, true), Route::RemoteOnly,
       "Routing: DEBUG (0.7) -> REMOTE_ONLY (low confidence fallback)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reasoning and sub_intent are fixed fillers; no row varies them.
    const IntentClassification classification{c.intent, c.confidence, "r", std::nullopt};
    // Call it once per row: a second call would add a second record and break the count below.
    EXPECT_EQ(decide_route(classification, c.routing), c.want);
    const std::vector<Record> records = logger_.take();
    // Exactly one record per decision. ASSERT also keeps records[0] from being read when nothing
    // was logged.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "vestigar::intent");
    EXPECT_EQ(records[0].message, c.log);
  }
}

TEST(RouteText, Forms) {
  EXPECT_EQ(to_string(Route::LocalOnly), "local_only");
  EXPECT_EQ(to_string(Route::LocalThenRemote), "local_then_remote");
  EXPECT_EQ(to_string(Route::RemoteOnly), "remote_only");
  // No row of the table above ends in Cached, so its text is covered only here.
  EXPECT_EQ(to_string(Route::Cached), "cached");
}

}  // namespace
}  // namespace vestigar::intent

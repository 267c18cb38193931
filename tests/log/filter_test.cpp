#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vestigar::log {
namespace {

struct Case {
  std::string_view filter;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(FilterTest, DecidesByMostSpecificDirective) {
  const Case cases[] = {
      {"info", Level::Info, "vestigar", true},
      {"info", Level::Error, "hyper::client", true},
      {"info", Level::Debug, "vestigar", false},
      {"debug", Level::Debug, "vestigar::llm", true},
      {"debug", Level::Trace, "vestigar::llm", false},
      {"trace", Level::Trace, "anything", true},
      {"error", Level::Warn, "vestigar", false},
      {"off", Level::Error, "vestigar", false},
      {"info,vestigar::server=debug", Level::Debug, "vestigar::server", true},
      {"info,vestigar::server=debug", Level::Debug, "vestigar::server::chat", true},
      {"info,vestigar::server=debug", Level::Debug, "vestigar::config", false},
      {"info,vestigar::server=debug", Level::Info, "vestigar::config", true},
      // Matching is a prefix of the target text, not of its path segments.
      {"info,vestigar::server=debug", Level::Debug, "vestigar::serverx", true},
      // A longer path decides over a shorter one whatever the order of the directives.
      {"vestigar::server=debug,vestigar=error", Level::Debug, "vestigar::server", true},
      {"vestigar::server=debug,vestigar=error", Level::Warn, "vestigar::config", false},
      {"debug,vestigar=warn", Level::Debug, "vestigar::server", false},
      {"debug,vestigar=warn", Level::Debug, "other", true},
      {"vestigar=off,info", Level::Error, "vestigar::llm", false},
      {"vestigar=off,info", Level::Info, "other", true},
      // Only targets under a directive pass when no bare level is given.
      {"vestigar=debug", Level::Debug, "vestigar", true},
      {"vestigar=debug", Level::Error, "hyper", false},
      // A bare word is a target with every level.
      {"verbose", Level::Trace, "verbose", true},
      {"verbose", Level::Trace, "verbose::inner", true},
      {"verbose", Level::Error, "vestigar", false},
      {"warn,vestigar::llm", Level::Trace, "vestigar::llm", true},
      {"warn,vestigar::llm", Level::Info, "vestigar::server", false},
      // Nothing passes an empty filter.
      {"", Level::Error, "vestigar", false},
      {",,", Level::Error, "vestigar", false},
      // Empty items are skipped.
      {",debug,,", Level::Debug, "vestigar", true},
      // The later of two directives for the same target wins.
      {"vestigar=debug,vestigar=error", Level::Warn, "vestigar", false},
      {"error,info", Level::Info, "vestigar", true},
      {"INFO,vestigar=Debug", Level::Debug, "vestigar", true},
      {" debug , vestigar = warn ", Level::Info, "vestigar", false},
      {" debug , vestigar = warn ", Level::Debug, "other", true},
      // Unreadable text is replaced as a whole by "info".
      {"vestigar=loud", Level::Info, "vestigar", true},
      {"vestigar=loud", Level::Debug, "vestigar", false},
      {"vestigar=loud", Level::Info, "other", true},
      {"error,vestigar=loud", Level::Info, "other", true},
      {"trace,vestigar=debug=x", Level::Debug, "vestigar", false},
      {"trace,vestigar=debug=x", Level::Info, "vestigar", true},
      {"debug,vestigar=", Level::Debug, "other", false},
      {"debug,=trace", Level::Debug, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter \"" << c.filter << "\", level "
                                    << static_cast<int>(c.level) << ", target " << c.target);
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.passes);
  }
}

}  // namespace
}  // namespace vestigar::log

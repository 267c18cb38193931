/*
 * Checks the connection cap computed from a descriptor limit, and the raising of the soft
 * RLIMIT_NOFILE to the hard one. The first is plain arithmetic; the second changes the limit of
 * the running test process.
 */
#include "net/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

namespace vestigar::net {
namespace {

TEST(ConnectionCap, LeavesDescriptorsForTheOutboundSide) {
  struct Case {
    std::string name;
    std::size_t configured;
    std::uint64_t descriptors;
    std::size_t want;
  };
  // The budget is half of what lies above a reserve of 64, and at least one: 256 gives (256 - 64)
  // / 2 = 96, 67 gives 3 / 2 = 1. For 10 the unsigned subtraction must not wrap.
  const Case cases[] = {
      {"plenty of descriptors", 1024, 1'048'576, 1024},
      {"limit 256: half of what the reserve leaves", 1024, 256, 96},
      {"configured below the budget", 50, 256, 50},
      {"configured exactly the budget", 96, 256, 96},
      {"odd budget rounds down", 1024, 67, 1},
      {"limit at the reserve: still one", 1024, 64, 1},
      {"limit below the reserve: still one", 1024, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_cap(c.configured, c.descriptors), c.want);
  }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512) {
    GTEST_SKIP() << "hard limit " << before.rlim_max << " leaves nothing to raise here";
  }
  rlimit lowered = before;
  // Halving the soft limit leaves a gap to raise and needs no privilege, as the hard limit stays.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_EQ(descriptor_limit(), std::optional<std::uint64_t>(before.rlim_max / 2));

  EXPECT_EQ(raise_descriptor_limit(), std::optional<std::uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(descriptor_limit(), std::optional<std::uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace vestigar::net

// The family probe command's refusals that need no peer: a probe without hosting or without a
// selected profile.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testsupport/corvane_desktop/desktop_fixture.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::chat;
namespace {

namespace json = boost::json;

class FamilyProbeCommand : public testsupport::DesktopFixture {
 protected:
  std::size_t count_lines(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& l : log_lines())
      if (l.find(fmt::format("\"event\":\"{}\"", event)) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(FamilyProbeCommand, WithoutHostingOrAProfileItStopsBeforeAnyPeer) {
  start();
  auto off = call("family_probe", "{}");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(json::serialize(off.value), R"({"opened":false,"probed":false,"reason":"hosting_off"})");
  // A profile selected changes nothing while hosting is off.
  with_inner([](Inner& i) {
    i.profile_id = "cvp1:x";
    return 0;
  });
  EXPECT_EQ(json::serialize(call("family_probe", "{}").value), R"({"opened":false,"probed":false,"reason":"hosting_off"})");
  // Hosting without a profile.
  with_inner([](Inner& i) {
    i.profile_id.reset();
    i.running_node = testsupport::running_record({});
    return 0;
  });
  EXPECT_EQ(json::serialize(call("family_probe", "{}").value), R"({"opened":false,"probed":false,"reason":"no_profile"})");
  with_inner([](Inner& i) {
    i.running_node.reset();
    return 0;
  });
  EXPECT_EQ(count_lines("family.probe"), 0U);
}

}  // namespace
}  // namespace corvane_desktop::app

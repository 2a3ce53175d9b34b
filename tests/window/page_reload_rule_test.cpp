// When the window loads its page again after the page's web process ended: sequences of
// ends, seconds after the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/window.hpp"

namespace norva::webview {
namespace {

TEST(PageReloadRule, ReloadsUnlessTheLastReloadedPageDiedWithinAMinute) {
  struct Case {
    std::string name;
    std::vector<int> ends;        // seconds after the first end
    std::vector<bool> reloaded;   // the rule's answer to each
  };
  const std::vector<Case> cases = {
      {"the first end", {0}, {true}},
      {"again at once", {0, 0}, {true, false}},
      {"again just within the minute", {0, 59}, {true, false}},
      {"again after a minute", {0, 60}, {true, true}},
      {"ends far apart each reload", {0, 600, 1200, 1800}, {true, true, true, true}},
      // Once given up, the window stays without its page, however late another end comes.
      {"given up stays given up", {0, 10, 600, 6000}, {true, false, false, false}},
      // The minute counts from the last reload, not from the first end.
      {"within a minute of the second reload", {0, 90, 120}, {true, true, false}},
  };
  const auto start = PageReloadRule::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    PageReloadRule rule;
    std::vector<bool> got;
    for (int s : c.ends) got.push_back(rule.reload_after_end(start + std::chrono::seconds(s)));
    EXPECT_EQ(got, c.reloaded) << c.name;
  }
}

}  // namespace
}  // namespace norva::webview

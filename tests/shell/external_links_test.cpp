/*
 * Tests open_external_https and open_with_system_opener. The fixture resets the journey argument
 * to its empty state and installs a recording opener, so open_external_https hands its URL to a
 * list instead of a real program. The journey-mode cases swap in a path state or an argument-error
 * state. The opener tests run a throwaway shell script to see exactly what argument list the real
 * launch passes.
 */
#include "shell/external_links.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/journey_argument.hpp"
#include "test_support.hpp"

namespace norva::shell {
namespace {

class ExternalLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_journey_argument_for_testing();
    set_journey_argument({});
    // Records the URL and reports success, so tests can see whether the opener was reached and
    // with what text.
    set_url_opener_for_testing([this](std::string_view url) -> Status {
      opened_.emplace_back(url);
      return {};
    });
  }
  void TearDown() override {
    set_url_opener_for_testing({});
    reset_journey_argument_for_testing();
  }
  std::vector<std::string> opened_;
};

TEST_F(ExternalLinks, OpensTheNormalisedUrl) {
  ASSERT_TRUE(open_external_https("HTTPS://Docs.Example.COM:443/x?y#z"));
  // The opener receives the normalised form: scheme and host in lower case and the default port
  // removed.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://docs.example.com/x?y#z"});
}

TEST_F(ExternalLinks, RefusedUrlOpensNothing) {
  // Plain http, a non-default port, localhost, empty text and a host containing a space are each
  // refused before the opener is called.
  for (const char* url : {"http://example.com", "https://example.com:8443", "https://localhost", "", "https://a b.com"}) {
    EXPECT_EQ(open_external_https(url).error(), "external_url_invalid") << url;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ExternalLinks, RefusedInJourneyMode) {
  for (auto cell : {JourneyArgument{JourneyArgument::Kind::path, "/j.json"},
                    JourneyArgument{JourneyArgument::Kind::argument_error, "journey_argument_invalid"}}) {
    reset_journey_argument_for_testing();
    set_journey_argument(cell);
    EXPECT_EQ(open_external_https("https://example.com/").error(), "external_open_forbidden_in_journey");
    // Journey mode is checked first: even text that is not a URL reports the journey code rather
    // than external_url_invalid.
    EXPECT_EQ(open_external_https("not a url").error(), "external_open_forbidden_in_journey");
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ExternalLinks, SystemOpenerGetsExactlyOneArgument) {
  test::TempDir dir;
  const auto opener = dir / "opener";
  const auto record = dir / "args";
  // The script writes the argument count and then each argument to a .tmp file and renames it, so
  // the wait loop below never reads a half-written record.
  test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                               record.string() + ".tmp' '" + record.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // Characters a shell would treat specially, & and $(x), must reach the program as part of one
  // literal argument.
  ASSERT_TRUE(open_with_system_opener("https://example.com/?a=1&b=$(x)", opener));
  // The opener may run after open_with_system_opener returns, so the test polls for the record for
  // up to five seconds (500 × 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) usleep(10'000);
  EXPECT_EQ(test::read_file(record), "1\nhttps://example.com/?a=1&b=$(x)\n");
}

TEST_F(ExternalLinks, SystemOpenerMustBeAnOrdinaryFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::symlink("/bin/true", (dir / "link").c_str()), 0);
  test::write_file(dir / "not-executable", "x");
  // A missing path, a directory and a symbolic link give external_open_unavailable; a regular file
  // without execute permission gets as far as the launch and gives external_open_failed.
  EXPECT_EQ(open_with_system_opener("https://example.com/", dir / "missing").error(), "external_open_unavailable");
  EXPECT_EQ(open_with_system_opener("https://example.com/", dir / "folder").error(), "external_open_unavailable");
  EXPECT_EQ(open_with_system_opener("https://example.com/", dir / "link").error(), "external_open_unavailable");
  EXPECT_EQ(open_with_system_opener("https://example.com/", dir / "not-executable").error(), "external_open_failed");
}

}  // namespace
}  // namespace norva::shell

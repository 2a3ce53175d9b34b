/*
 * Tests the two export functions, which write content into the exports folder under names built
 * from the case id, revision, format and a millisecond time stamp. The fixture fixes the clock at
 * 42 ms so names are predictable and clears the test clock source after each test.
 * test::UserFolders supplies the user folders. The tests cover the shape of the names, the
 * argument rules that give export_invalid, and the write failures that give export_failed.
 */
#include "shell/export.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "shell_test_env.hpp"

namespace norva::shell {
namespace {

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The epoch plus 42 ms puts 42 as the stamp in every file name, for example
    // NORVA-case-1-42.json.
    clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(42)); });
  }
  void TearDown() override { clock::set_source_for_testing({}); }
  test::UserFolders folders_;
};

TEST_F(Exports, MemorandumWritesContentUnchanged) {
  // The NORVA folder does not exist yet; it is created.
  auto path = export_memorandum("case-1", "{not json");
  ASSERT_TRUE(path) << path.error().str();
  EXPECT_EQ(*path, (folders_.exports() / "NORVA-case-1-42.json").string());
  EXPECT_EQ(test::read_file(*path), "{not json");
  // No sibling with a .tmp suffix may be left behind after a successful export.
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));
}

TEST_F(Exports, ProfessionalMemoName) {
  auto html = export_professional_memo("C-9", 1000000, "html", "<p>x</p>");
  ASSERT_TRUE(html);
  // The revision enters the name as r followed by its decimal value, and the format becomes the
  // extension.
  EXPECT_TRUE(html->ends_with("/NORVA-memo-C-9-r1000000-42.html")) << *html;
  auto json_memo = export_professional_memo("C-9", 1, "json", "{}");
  ASSERT_TRUE(json_memo);
  EXPECT_TRUE(json_memo->ends_with("/NORVA-memo-C-9-r1-42.json")) << *json_memo;
}

TEST_F(Exports, ArgumentRules) {
  // 4,194,304 bytes is the largest content accepted; the 4,194,305-byte memorandum below is
  // refused.
  const std::string max_content(4'194'304, 'x');
  // Rows show the rules: case ids of 1 to 64 characters made of ASCII letters, digits and hyphens
  // pass, while underscore, blank, dot, non-ASCII and slash fail; the revision runs from 1 to
  // 1000000; and the format must be lower-case json or html.
  const struct {
    const char* name;
    std::string case_id;
    std::uint32_t revision;
    std::string format;
    const std::string* content;
    bool ok;
  } cases[] = {
      {"64-char id", std::string(64, 'a'), 1, "json", nullptr, true},
      {"65-char id", std::string(65, 'a'), 1, "json", nullptr, false},
      {"hyphens only", "---", 1, "json", nullptr, true},
      {"empty id", "", 1, "json", nullptr, false},
      {"underscore", "a_b", 1, "json", nullptr, false},
      {"blank", "a b", 1, "json", nullptr, false},
      {"dot", "a.b", 1, "json", nullptr, false},
      {"non-ASCII", "caf\xC3\xA9", 1, "json", nullptr, false},
      {"path separator", "../x", 1, "json", nullptr, false},
      {"revision 0", "a", 0, "json", nullptr, false},
      {"revision 1000001", "a", 1000001, "json", nullptr, false},
      {"format upper", "a", 1, "JSON", nullptr, false},
      {"format htm", "a", 1, "htm", nullptr, false},
      {"max content", "a", 1, "json", &max_content, true},
  };
  for (const auto& c : cases) {
    // Rows with a null content use the one-byte "x", and max_content is shared by address so the
    // large string exists only once.
    const std::string content = c.content ? *c.content : "x";
    auto memo = export_professional_memo(c.case_id, c.revision, c.format, content);
    EXPECT_EQ(memo.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(memo.error(), "export_invalid") << c.name;
    }
  }
  EXPECT_EQ(export_memorandum("a", "").error(), "export_invalid");
  EXPECT_EQ(export_memorandum("a", std::string(4'194'305, 'x')).error(), "export_invalid");
  EXPECT_TRUE(export_memorandum("a", max_content));
  EXPECT_EQ(export_memorandum("a_b", "x").error(), "export_invalid");
  EXPECT_EQ(export_professional_memo("a", 1, "json", "").error(), "export_invalid");
}

TEST_F(Exports, WriteFailures) {
  // A time before the epoch, even by one microsecond, makes the export fail with export_failed and
  // leaves no file stamped 0.
  for (auto before : {std::chrono::microseconds(-1000), std::chrono::microseconds(-1)}) {
    clock::set_source_for_testing([before] { return std::chrono::system_clock::time_point(before); });
    EXPECT_EQ(export_memorandum("a", "x"), std::unexpected(ErrorCode("export_failed"))) << before.count();
    EXPECT_FALSE(std::filesystem::exists(folders_.exports() / "NORVA-a-0.json")) << before.count();
  }
  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5)); });
  // A directory already sitting at the target name makes the write fail rather than being
  // replaced.
  std::filesystem::create_directories(folders_.exports() / "NORVA-a-5.json");
  EXPECT_EQ(export_memorandum("a", "x").error(), "export_failed");
}

}  // namespace
}  // namespace norva::shell

#include "internal/base/bulk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvalin::base {
namespace {

TEST(TextArenaTest, ViewsStayValidAcrossBlocks) {
  TextArena arena;
  std::vector<std::string_view> views;
  std::vector<std::string> texts;
  // Enough to fill several blocks, with one text larger than a block.
  for (int i = 0; i < 200000; ++i)
    texts.push_back("text-" + std::to_string(i) + "-padding-padding");
  texts.push_back(std::string(9 << 20, 'x'));
  texts.push_back("after the large one");
  for (const std::string& t : texts) views.push_back(arena.Add(t));

  ASSERT_EQ(views.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << i;
  EXPECT_TRUE(arena.Add("").empty());
  EXPECT_GE(arena.Reserved(), size_t{9 << 20});
}

// References name their texts through block and offset: small texts filling
// several blocks, a text longer than a block, small texts after it (whose
// offsets in the long text's block could not be named), and parts of texts
// near and beyond the offsets a reference can hold.
TEST(TextArenaTest, ReferencesReadBackAcrossBlocks) {
  TextArena arena;
  std::vector<std::string> texts;
  for (int i = 0; i < 200000; ++i) {
    texts.push_back("text-" + std::to_string(i) + "-padding-padding");
  }
  std::string large(9 << 20, 'x');
  large.replace(large.size() - 5, 5, "tail!");
  texts.push_back(large);
  for (int i = 0; i < 1000; ++i) texts.push_back("after the large one " + std::to_string(i));
  std::vector<TextRef> refs;
  for (const std::string& t : texts) refs.push_back(arena.AddRef(t));

  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(arena.View(refs[i]), texts[i]) << i;
  EXPECT_TRUE(arena.View(arena.AddRef("")).empty());
  EXPECT_TRUE(arena.View(TextRef{}).empty());

  const TextRef large_ref = refs[200000];
  const TextRef tail = arena.Part(large_ref, large.size() - 5, 5);
  EXPECT_EQ(arena.View(tail), "tail!");
  EXPECT_EQ(arena.View(arena.Part(large_ref, 2, 3)), "xxx");
  EXPECT_EQ(arena.View(arena.Part(refs[7], 5, 1)), "7");
  EXPECT_TRUE(arena.View(arena.Part(refs[7], 0, 0)).empty());
  // Views made of the same arena stay valid beside the references.
  const std::string_view view = arena.Add("a view");
  EXPECT_EQ(arena.View(arena.AddRef("a ref")), "a ref");
  EXPECT_EQ(view, "a view");
}

// Arenas filled apart and joined: every reference of each, shifted, reads
// its text in the joined arena, also after a long text and an empty arena;
// texts added after the join go on in the last arena's block.
TEST(TextArenaTest, AbsorbedReferencesReadBack) {
  TextArena joined;
  std::vector<std::pair<TextRef, std::string>> made;
  for (int i = 0; i < 1000; ++i) {
    std::string text = "first-" + std::to_string(i);
    made.emplace_back(joined.AddRef(text), text);
  }
  for (int part = 0; part < 4; ++part) {
    TextArena other;
    std::vector<std::pair<TextRef, std::string>> own;
    // Part 2 stays empty; part 1 fills more than a block and holds a long text.
    const int count = part == 2 ? 0 : part == 1 ? 300000 : 500;
    for (int i = 0; i < count; ++i) {
      std::string text = "part" + std::to_string(part) + "-" + std::to_string(i) + "-padding";
      own.emplace_back(other.AddRef(text), text);
      if (part == 1 && i == 1000) {
        std::string large(9 << 20, 'y');
        own.emplace_back(other.AddRef(large), large);
      }
    }
    own.emplace_back(TextRef{}, "");
    const TextArena::Shift shift = joined.Absorb(other);
    EXPECT_EQ(other.Reserved(), 0u);
    for (const auto& [ref, text] : own) made.emplace_back(shift(ref), text);
  }
  made.emplace_back(joined.AddRef("added after"), "added after");
  for (size_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(joined.View(made[i].first), made[i].second) << i;
  }
}

TEST(TextIndexTest, FindsFirstPositionOfEachText) {
  const std::vector<std::string> texts = {"b", "a", "", "b", "c"};
  TextIndex index(std::vector<std::string_view>(texts.begin(), texts.end()));

  EXPECT_EQ(index.Find("a"), 1u);
  EXPECT_EQ(index.Find("b"), 0u);
  EXPECT_EQ(index.Find(""), 2u);
  EXPECT_EQ(index.Find("c"), 4u);
  EXPECT_EQ(index.Find("d"), std::nullopt);
  EXPECT_EQ(TextIndex().Find("a"), std::nullopt);
}

TEST(TextIndexTest, ManyTexts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100000; ++i) texts.push_back(std::to_string(i * 7919));
  TextIndex index(std::vector<std::string_view>(texts.begin(), texts.end()));
  for (uint32_t i = 0; i < texts.size(); ++i) ASSERT_EQ(index.Find(texts[i]), i);
  EXPECT_EQ(index.Find("x"), std::nullopt);
}

TEST(AdviseHugePagesTest, LeavesMemoryUsable) {
  std::vector<char> big;
  ReserveLarge(big, 8 << 20);
  big.assign(8 << 20, 'a');
  AdviseHugePages(nullptr, 100);
  AdviseHugePages(big.data() + 1, 10);  // inside one page: nothing to advise
  EXPECT_EQ(big[(8 << 20) - 1], 'a');
}

}  // namespace
}  // namespace korvalin::base

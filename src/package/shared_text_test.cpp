#include "package/shared_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuv::package {
namespace {

TEST(SharedText, OwnsItsBytesAndComparesByThem) {
  std::string source = "matmul";
  const SharedText text(source);
  source[0] = 'x';
  EXPECT_EQ(text, "matmul");
  EXPECT_EQ(text, SharedText("matmul"));
  EXPECT_LT(text, SharedText("matmulz"));
  EXPECT_EQ(SharedText(), "");
  EXPECT_TRUE(SharedText("").empty());
  EXPECT_EQ(fmt::format("[{}]", text), "[matmul]");
}

TEST(TextInterner, SharesEqualTextsAndNeverConfusesOthers) {
  TextInterner interner;
  std::size_t copies = 0;
  const auto count = [&](std::string_view) { ++copies; };
  const SharedText a = interner.intern("layer1/conv", count);
  const SharedText b = interner.intern("layer1/conv", count);
  EXPECT_TRUE(a.shares_with(b));
  EXPECT_EQ(copies, 1u);

  // Far more texts than slots: many fall into taken slots. Each must still
  // come back as itself, shared or not.
  std::vector<std::string> texts;
  for (int i = 0; i < 200'000; ++i) texts.push_back(fmt::format("t{}", i));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) ASSERT_EQ(interner.intern(text, count), text);
  }
  EXPECT_LE(copies, 1 + 2 * texts.size());

  // A refused text is not remembered.
  EXPECT_THROW(interner.intern("bad", [](std::string_view) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(interner.intern("bad", count), "bad");
}

}  // namespace
}  // namespace zuv::package

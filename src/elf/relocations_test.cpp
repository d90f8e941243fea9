/*
 * Runs apply_relocation over a table of cases and compares the whole image afterwards, so a stray
 * write shows as well as a wrong field. A case either gives the expected bytes or leaves them out
 * and gives the message of the Link error; for those the image must come back unchanged. Where
 * several checks could fail, the message also pins down which one runs first. A last test calls
 * read_u32 and write directly at the edges of a five-byte image.
 */
#include "elf/relocations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "elf/elf_error.hpp"

namespace zuv::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A multiple of 4, so base-relative cases can be written as kBase + 4 * n. It is also too large to
// go unnoticed: without the subtraction, even a value at the base would give 0x4C000 / 4 =
// 0x13000, which exceeds the 16-bit limit of types 6 and 9.
constexpr std::uint32_t kBase = 0x4C000;

// Eight bytes with every bit set, so a field that loses or gains a bit
// outside itself shows.
const Bytes kOnes(8, 0xFF);
// All bytes differ, so one that lands in the wrong place or order shows. As a little-endian word
// the first four are 0xDDCCBBAA.
const Bytes kMixed{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33};

struct Case {
  const char* name;
  std::uint32_t type;
  std::uint64_t value;
  // Byte offset into `before`; it may lie outside, as some cases intend.
  std::size_t location;
  Bytes before;
  std::optional<Bytes> after;  // nothing: the relocation fails with `message`
  // Without the "link error: " prefix, which the test adds; left empty when `after` is set.
  std::string message = {};
};

class ApplyRelocation : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyRelocation, WritesOrRefuses) {
  const Case& c = GetParam();
  // A copy, so that c.before stays available for the comparison after a failure.
  Bytes image = c.before;
  if (c.after) {
    apply_relocation(image, c.location, c.type, c.value, kBase);
    EXPECT_EQ(image, *c.after);
    // Successful cases end here; what follows is for refusals.
    return;
  }
  try {
    apply_relocation(image, c.location, c.type, c.value, kBase);
    // Leaves the test at once, so a relocation wrongly applied is reported as that and not also as
    // a changed image.
    FAIL() << "applied";
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Link);
    EXPECT_EQ(error.message(), "link error: " + c.message);
  }
  // Reached after the error was caught: every check has to come before the first byte is written.
  EXPECT_EQ(image, c.before) << "a failed relocation changed the image";
}

// `shown` is the value the failing check looked at, in lowercase hex with its 0x, which may be a
// difference or quotient and not the case's value.
std::string unrepresentable(std::uint32_t type, const char* shown) {
  return "unrepresentable relocation type " + std::to_string(type) + " value " + shown;
}

// SplitKeepsOtherBits: the quotient 0xABCD puts 0xBCD in bits 0-11 and 0xA in bits 16-19;
// 0xDDCCBBAA keeps 0xDDC0B000 and becomes 0xDDCABBCD, stored as CD BB CA DD. For 0x4C002, type 6
// subtracts the base first and shows 0x2, while type 9 tests the multiple first and shows 0x4c002.
// Field18TooLarge shows the quotient, 0x100000 / 4 = 0x40000. None succeeds at location 100
// because type 0 returns before looking at the image, and ByteAtTheEnd reports its bad location as
// an unrepresentable value.
INSTANTIATE_TEST_SUITE_P(
    Types, ApplyRelocation,
    ::testing::Values(
        // What each type writes.
        Case{"None", 0, 0xFFFFFFFF, 100, kMixed, kMixed},
        Case{"Byte", 1, 0x7F, 1, kMixed, Bytes{0xAA, 0x7F, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33}},
        Case{"Half", 2, 0xBEEF, 6, kMixed, Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x11, 0xEF, 0xBE}},
        Case{"Field20", 3, 0x12345, 0, kOnes, Bytes{0x45, 0x23, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"Word", 4, 0xFFFFFFFF, 4, kMixed, Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"Double", 5, 0x0102030405060708, 0, kOnes, Bytes{8, 7, 6, 5, 4, 3, 2, 1}},
        Case{"BaseScaled", 6, kBase + 4 * 0x1234, 0, kOnes, Bytes{0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"BaseScaledAtBase", 6, kBase, 2, kOnes, Bytes{0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 0xFFFF in bits 0-17: bits 16 and 17 become 0, 18-31 stay.
        Case{"Field18", 7, 0x3FFFC, 0, kOnes, Bytes{0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"Field19", 8, 4 * 0x12345, 4, kOnes, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x23, 0xF9, 0xFF}},
        // q = 0x4000: bits 0-11 become 0, bits 16-19 become 4.
        Case{"Split", 9, kBase + 0x10000, 0, kOnes, Bytes{0x00, 0xF0, 0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"SplitKeepsOtherBits", 9, kBase + 4 * 0xABCD, 0, kMixed,
             Bytes{0xCD, 0xBB, 0xCA, 0xDD, 0xEE, 0x11, 0x22, 0x33}},
        Case{"Eighths", 14, 8 * 0xABCD, 0, kMixed, Bytes{0xCD, 0xAB, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33}},
        Case{"Sixteenths", 15, 16 * 0x1234, 0, kMixed, Bytes{0x34, 0x12, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33}},
        Case{"ThirtySeconds", 16, 0x1FFFE0, 0, kMixed, Bytes{0xFF, 0xFF, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33}},
        Case{"Field21", 17, 0x1ABCDE, 0, kOnes, Bytes{0xDE, 0xBC, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Case{"HalfAtTheEnd", 2, 0x0102, 6, kOnes, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01}},

        // Unknown types, before any check of the value.
        Case{"Type10", 10, 0, 0, kOnes, std::nullopt, "unknown Quenlith relocation 10"},
        Case{"Type13", 13, 0, 0, kOnes, std::nullopt, "unknown Quenlith relocation 13"},
        Case{"Type18", 18, 0, 0, kOnes, std::nullopt, "unknown Quenlith relocation 18"},
        Case{"TypeMax", 0xFFFFFFFF, 0, 100, kOnes, std::nullopt, "unknown Quenlith relocation 4294967295"},

        // Values that do not fit, each showing what its failing check saw.
        Case{"ByteTooLarge", 1, 0x100, 0, kOnes, std::nullopt, unrepresentable(1, "0x100")},
        Case{"ByteAtTheEnd", 1, 0x7F, 8, kOnes, std::nullopt, unrepresentable(1, "0x7f")},
        Case{"HalfTooLarge", 2, 0x10000, 0, kOnes, std::nullopt, unrepresentable(2, "0x10000")},
        Case{"Field20TooLarge", 3, 0x100000, 0, kOnes, std::nullopt, unrepresentable(3, "0x100000")},
        Case{"WordTooLarge", 4, 0x100000000, 0, kOnes, std::nullopt, unrepresentable(4, "0x100000000")},
        Case{"BelowBase", 6, 0x4BFFC, 0, kOnes, std::nullopt, unrepresentable(6, "0x4bffc")},
        Case{"BelowBaseAndOdd", 6, 0x4BFFE, 0, kOnes, std::nullopt, unrepresentable(6, "0x4bffe")},
        Case{"BaseOffsetNotFour", 6, 0x4C002, 0, kOnes, std::nullopt, unrepresentable(6, "0x2")},
        Case{"BaseQuotientTooLarge", 6, kBase + 4 * 0x10000, 0, kOnes, std::nullopt, unrepresentable(6, "0x10000")},
        Case{"Field18NotFour", 7, 0x3FFFE, 0, kOnes, std::nullopt, unrepresentable(7, "0x3fffe")},
        Case{"Field18TooLarge", 7, 0x100000, 0, kOnes, std::nullopt, unrepresentable(7, "0x40000")},
        Case{"Field19NotFour", 8, 0x6, 0, kOnes, std::nullopt, unrepresentable(8, "0x6")},
        Case{"Field19TooLarge", 8, 0x200000, 0, kOnes, std::nullopt, unrepresentable(8, "0x80000")},
        Case{"SplitNotFour", 9, 0x4C002, 0, kOnes, std::nullopt, unrepresentable(9, "0x4c002")},
        Case{"SplitBelowBase", 9, 0x4BFFC, 0, kOnes, std::nullopt, unrepresentable(9, "0x4bffc")},
        Case{"SplitTooLarge", 9, kBase + 4 * 0x10000, 0, kOnes, std::nullopt, unrepresentable(9, "0x10000")},
        Case{"EighthsNotEight", 14, 0x4, 0, kOnes, std::nullopt, unrepresentable(14, "0x4")},
        Case{"EighthsTooLarge", 14, 8 * 0x10000, 0, kOnes, std::nullopt, unrepresentable(14, "0x10000")},
        Case{"SixteenthsNotSixteen", 15, 0x8, 0, kOnes, std::nullopt, unrepresentable(15, "0x8")},
        Case{"SixteenthsTooLarge", 15, 16 * 0x10000, 0, kOnes, std::nullopt, unrepresentable(15, "0x10000")},
        Case{"ThirtySecondsNotThirtyTwo", 16, 0x10, 0, kOnes, std::nullopt, unrepresentable(16, "0x10")},
        Case{"ThirtySecondsTooLarge", 16, 0x200000, 0, kOnes, std::nullopt, unrepresentable(16, "0x10000")},
        Case{"Field21TooLarge", 17, 0x200000, 0, kOnes, std::nullopt, unrepresentable(17, "0x200000")},
        // A value that does not fit is reported before the bounds.
        Case{"TooLargeAndOutside", 4, 0x100000000, 6, kOnes, std::nullopt, unrepresentable(4, "0x100000000")},

        // Bytes past the end of the image.
        Case{"WordPastTheEnd", 4, 0, 6, kOnes, std::nullopt, "relocation outside section"},
        Case{"FieldPastTheEnd", 3, 0, 6, kOnes, std::nullopt, "relocation outside section"},
        Case{"SplitPastTheEnd", 9, kBase, 5, kOnes, std::nullopt, "relocation outside section"},
        Case{"DoublePastTheEnd", 5, 0, 1, kOnes, std::nullopt, "relocation outside section"},
        Case{"HalfPastTheEnd", 2, 0, 7, kOnes, std::nullopt, "relocation outside section"},
        Case{"HalfFarOutside", 15, 0, std::size_t{1} << 62, kOnes, std::nullopt, "relocation outside section"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelocationBytes, ReadAndWriteStayInsideTheImage) {
  Bytes image{1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(image, 1), 0x05040302u);
  // Only three bytes remain from offset 2.
  EXPECT_THROW(read_u32(image, 2), ElfError);
  // Adding 4 to SIZE_MAX would wrap to 3 and seem in range; the check compares the location with
  // the size first and subtracts only afterwards.
  EXPECT_THROW(read_u32(image, SIZE_MAX), ElfError);
  const Bytes two{9, 9};
  // Fills exactly the last two bytes, the furthest a two-byte write can go; at offset 4 one byte
  // is left and it throws.
  write(image, 3, two);
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
  EXPECT_THROW(write(image, 4, two), ElfError);
  // A location equal to the size passes, since zero bytes remain and zero are asked for.
  write(image, 5, {});  // nothing, at the very end
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
}

}  // namespace
}  // namespace zuv::elf

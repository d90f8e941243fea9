/*
 * Pins the settings parser from three sides: the values an empty text leaves behind, one long text
 * that sets many keys at once, and a table of malformed texts. Each test calls parse_settings and
 * compares either the fields of the result or the message of the SettingsError it throws. The
 * exact wording of those messages is therefore part of the contract, and changing one means
 * changing the table here too. The tests share no state and can run in any order.
 */
#include "sim/settings.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "driver/node.hpp"

namespace zuv::sim {
namespace {

// An empty text holds no items at all, which is accepted; the lone comma in the refusal table
// below holds empty items, which is an error.
TEST(SimulatedSettings, EmptyTextIsEveryDefault) {
  const Settings settings = parse_settings("");
  EXPECT_EQ(settings.transcript, "");
  EXPECT_EQ(settings.delay, 1u);
  EXPECT_FALSE(settings.virtual_time);
  EXPECT_FALSE(settings.wrong_reset_reply);
  EXPECT_FALSE(settings.autoloader_stuck);
  EXPECT_FALSE(settings.sentinel_reply);
  EXPECT_FALSE(settings.loader_mark);
  EXPECT_FALSE(settings.stuck_mark);
  EXPECT_FALSE(settings.stuck_acknowledge);
  EXPECT_FALSE(settings.marks_taken);
  EXPECT_FALSE(settings.acknowledgements_taken);
  EXPECT_TRUE(settings.failures.empty());
  EXPECT_EQ(settings.package, "");
  EXPECT_EQ(settings.seed, 0u);
}

TEST(SimulatedSettings, EveryKeyIsRead) {
  const Settings settings = parse_settings(
      "transcript=/tmp/a b=c.log,delay=0x10,time=virtual,fault=reset-reply,fault=autoloader-busy,stuck-mark=5,"
      "stuck-ack=0xFFFFFFFF,take-marks=0,take-acks=3,fail=attach-host-buffer:ENOMEM,fail=0xC008ED0A:19@2,"
      "fail=3:EIO@1,fault=sentinel-reply,package=/tmp/app=1.zpkg,fault=loader-mark,seed=0xFFFFFFFFFFFFFFFF");
  // An item splits at its first '=' only, so a path keeps later ones, and its spaces too.
  EXPECT_EQ(settings.transcript, "/tmp/a b=c.log");
  EXPECT_EQ(settings.delay, 16u);
  EXPECT_TRUE(settings.virtual_time);
  EXPECT_TRUE(settings.wrong_reset_reply);
  EXPECT_TRUE(settings.autoloader_stuck);
  EXPECT_TRUE(settings.sentinel_reply);
  EXPECT_TRUE(settings.loader_mark);
  EXPECT_EQ(settings.package, "/tmp/app=1.zpkg");
  // The largest 64-bit value must survive, so the seed cannot be read through the 32-bit path that
  // the other numbers fit in.
  EXPECT_EQ(settings.seed, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(settings.stuck_mark, 5u);
  EXPECT_EQ(settings.stuck_acknowledge, 0xFFFFFFFFu);
  // A limit of 0 must come back as a set optional holding 0. An unset one means no limit, and
  // would fail this comparison.
  EXPECT_EQ(settings.marks_taken, 0u);
  EXPECT_EQ(settings.acknowledgements_taken, 3u);
  // ASSERT rather than EXPECT: the lines below index the vector, which a shorter one would not
  // survive.
  ASSERT_EQ(settings.failures.size(), 3u);
  EXPECT_EQ(settings.failures[0].request, driver::request::kAttachHostBuffer);
  EXPECT_EQ(settings.failures[0].error, ENOMEM);
  EXPECT_EQ(settings.failures[0].only_occurrence, 0u);
  // Given by number with upper-case hexadecimal digits, this must match the same constant that a
  // request name would give.
  EXPECT_EQ(settings.failures[1].request, driver::request::kAttachZuv);
  EXPECT_EQ(settings.failures[1].error, 19);
  EXPECT_EQ(settings.failures[1].only_occurrence, 2u);
  EXPECT_EQ(settings.failures[2].request, 3u);
  EXPECT_EQ(settings.failures[2].error, EIO);
  EXPECT_EQ(settings.failures[2].only_occurrence, 1u);

  EXPECT_FALSE(parse_settings("time=real").virtual_time);
}

TEST(SimulatedSettings, MalformedSettingsAreRefusedWithTheItem) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {",", "empty setting"},
      {"delay=1,", "empty setting"},
      {"verbose", "\"verbose\": expected KEY=VALUE"},
      {"colour=red",
       "unknown setting \"colour\" (known: transcript, delay, time, fault, stuck-mark, stuck-ack, take-marks, "
       "take-acks, fail, package, image, seed)"},
      {"package=a,package=b", "\"package\" given twice"},
      {"package=", "\"package=\": empty path"},
      {"delay=1,delay=2", "\"delay\" given twice"},
      {"transcript=", "\"transcript=\": empty path"},
      {"delay=", "\"delay=\": cannot parse integer from empty string"},
      {"delay=-1", "\"delay=-1\": invalid digit found in string"},
      {"delay=0x1g", "\"delay=0x1g\": invalid digit found in string"},
      {"stuck-mark=4294967296", "\"stuck-mark=4294967296\": number too large to fit in target type"},
      {"seed=18446744073709551616", "\"seed=18446744073709551616\": number too large to fit in target type"},
      {"seed=7,seed=7", "\"seed\" given twice"},
      {"time=fast", "\"time=fast\": expected real or virtual"},
      {"fault=slow",
       "\"fault=slow\": unknown fault (known: reset-reply, autoloader-busy, sentinel-reply, loader-mark)"},
      {"fail=attach-zuv", "\"fail=attach-zuv\": expected REQUEST:ERROR or REQUEST:ERROR@N"},
      {"fail=attach:EIO", "\"fail=attach:EIO\": unknown request \"attach\""},
      {"fail=:EIO", "\"fail=:EIO\": unknown request \"\""},
      {"fail=mailbox:EWHAT", "\"fail=mailbox:EWHAT\": unknown error \"EWHAT\""},
      {"fail=mailbox:", "\"fail=mailbox:\": unknown error \"\""},
      {"fail=mailbox:0", "\"fail=mailbox:0\": error number 0 is not from 1 to 4095"},
      {"fail=mailbox:4096", "\"fail=mailbox:4096\": error number 4096 is not from 1 to 4095"},
      {"fail=mailbox:EIO@0", "\"fail=mailbox:EIO@0\": occurrences count from 1"},
      {"fail=mailbox:EIO@x", "\"fail=mailbox:EIO@x\": invalid digit found in string"},
  };
  // A case that is wrongly accepted is reported and the loop goes on, so one run shows all the
  // failing rows. An exception of another type is not caught here and ends the test as a failure.
  for (const auto& c : cases) {
    try {
      parse_settings(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const SettingsError& error) {
      EXPECT_EQ(error.message(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace zuv::sim

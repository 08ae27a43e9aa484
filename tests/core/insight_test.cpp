// Reading the insight replies: well-formed ones field by field, and every
// malformed shape an Error, never a crash.
#include "client/core/insight.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The seventh and eighth fields say how many user-ids follow: here one who will get the mailing,
// ALICE, then one who already has it, BOB. The counts are what divides the single run of names
// into two lists.
TEST(Insight, AudienceStepsAreReadAndAddedUp) {
  auto first = parseAudienceStep("BOB\t3\t2\t1\t1\tYES\t1\t1\tALICE\tBOB\t");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->next, "BOB");
  EXPECT_EQ(first->examined, 3);
  EXPECT_EQ(first->fitting, 2);
  EXPECT_EQ(first->willGet, 1);
  EXPECT_EQ(first->past, 1);
  EXPECT_TRUE(first->live);
  EXPECT_EQ(first->will, std::vector<std::string>{"ALICE"});
  EXPECT_EQ(first->already, std::vector<std::string>{"BOB"});
  auto last = parseAudienceStep("\t2\t1\t1\t0\tYES\t1\t0\tDAN SMITH\t");
  ASSERT_TRUE(last) << last.error().text;
  // An empty first field marks the last step. Otherwise it names the user-id after which the next
  // step goes on.
  EXPECT_EQ(last->next, "");

  AudienceTotal total;
  total.add(*first);
  total.add(*last);
  // Counts are summed over the steps, 3 and 2 examined giving 5, and the names are appended in
  // step order.
  EXPECT_EQ(total.examined, 5);
  EXPECT_EQ(total.willGet, 2);
  EXPECT_EQ(total.will, (std::vector<std::string>{"ALICE", "DAN SMITH"}));

  // Only the first few user-ids are kept, whatever the steps list.
  AudienceStep many;
  many.will.assign(50, "X");
  AudienceTotal capped;
  capped.add(many);
  // Adding the 50 names a second time shows that the limit holds for the total, not for each step.
  capped.add(many);
  EXPECT_EQ(capped.will.size(), AudienceTotal::kKept);
  // An empty user-id leaves the parameter out. A user-id with a blank in it is sent as it is,
  // without quotes, as the last part of the command.
  EXPECT_EQ(audienceCommand(100, ""), "sa:torvsh_audience 100");
  EXPECT_EQ(audienceCommand(-1, "DAN SMITH"),
            "sa:torvsh_audience -1 DAN SMITH");
}

TEST(Insight, TheWalkGoesOnAfterEachStepUntilTheLast) {
  AudienceWalk walk(-1);
  EXPECT_EQ(walk.command(), "sa:torvsh_audience -1");
  // take answers with an Error, or with true while another command has to be sent and false after
  // the last step. Test the result itself before its value, since an Error and a finished walk are
  // different things.
  auto more = walk.take("BOB\t3\t2\t1\t1\tYES\t1\t1\tALICE\tBOB\t");
  ASSERT_TRUE(more) << more.error().text;
  EXPECT_TRUE(*more);
  EXPECT_EQ(walk.command(), "sa:torvsh_audience -1 BOB");
  more = walk.take("\t2\t1\t1\t0\tNO\t1\t0\tDAN\t");
  ASSERT_TRUE(more) << more.error().text;
  EXPECT_FALSE(*more);
  EXPECT_EQ(walk.total().examined, 5);
  EXPECT_EQ(walk.total().fitting, 3);
  // The second step says NO after the first said YES, and the total follows the NO.
  EXPECT_FALSE(walk.total().live);

  // The second reply names BOB again, so the next command would be the one just sent and the walk
  // would never end. take turns that into an error.
  AudienceWalk stuck(100);
  ASSERT_TRUE(stuck.take("BOB\t1\t0\t0\t0\tYES\t0\t0\t"));
  auto again = stuck.take("BOB\t1\t0\t0\t0\tYES\t0\t0\t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the audience walk does not advance");
  auto bad = AudienceWalk(100).take("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "the audience reply does not have the expected fields");
}

TEST(Insight, MalformedRepliesAreErrors) {
  // The announced counts must match the names exactly, with neither too few nor too many. A count
  // of twenty digits is refused as well, before it could be used as a length.
  for (const char* reply : {
           "",
           "\t1\t1\t1\t0\tYES\t0\t",        // a field short
           "\t1\t1\t1\t0\tMAYBE\t0\t0\t",   // not YES or NO
           "\tx\t1\t1\t0\tYES\t0\t0\t",     // not a number
           "\t-1\t1\t1\t0\tYES\t0\t0\t",    // negative
           "\t1\t1\t1\t0\tYES\t2\t0\tA\t",  // fewer ids than said
           "\t1\t1\t1\t0\tYES\t0\t0\tA\t",  // more ids than said
           "\t1\t1\t1\t0\tYES\t99999999999999999999\t0\t",
       }) {
    SCOPED_TRACE(reply);
    auto step = parseAudienceStep(reply);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().text,
              "the audience reply does not have the expected fields");
  }
  EXPECT_FALSE(parseExplanation("ALICE\tANY\t"));
  EXPECT_FALSE(parseStats("100\tYES\t1\t1\t1\t"));
  EXPECT_FALSE(parseStats("100\tSOMETIMES\t1\t1\t1\tx\t"));
}

TEST(Insight, ExplanationsAndStatsAreReadFieldByField) {
  // After the user come four tests of three fields each: wanted, actual, verdict. An empty wanted,
  // as in the second test, asks for nothing and is answered YES. The reason is one field, although
  // it holds several parts.
  auto e = parseExplanation(
      "ALICE\tMALE\tF\tNO\t\tUSER\tYES\tVIP\tNO\tNO\t18-25\t30\tNO\tYES\t"
      "NEVER\tNO\t1\tNO\tDOES NOT FIT\tsex F is not MALE; lacks the key VIP; "
      "age 30 is not 18-25\t");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->user, "ALICE");
  ASSERT_EQ(e->tests.size(), 4u);
  EXPECT_EQ(e->tests[0].wanted, "MALE");
  EXPECT_EQ(e->tests[2].actual, "NO");
  EXPECT_EQ(e->tests[3].verdict, "NO");
  EXPECT_EQ(e->verdict, "DOES NOT FIT");
  EXPECT_EQ(e->mark, "1");

  // Six fields, kept as text: a count such as receipts is compared as "1", not as a number.
  auto s = parseStats("100\tNO\t3\t2\t1\t2026-12-24 02:47:00\t");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->stored, "NO");
  EXPECT_EQ(s->receipts, "1");
  EXPECT_EQ(s->lastSent, "2026-12-24 02:47:00");
}

}  // namespace
}  // namespace core

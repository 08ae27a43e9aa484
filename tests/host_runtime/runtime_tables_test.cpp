// The host's small state types on their own: the input cursor's command
// parsing, the bounded selection stacks and a routine call's fresh ones,
// the block table's owners and its free hook, the prompt queue's bound and
// the channel numbers and generations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bbshost/runtime/block_table.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/input_cursor.h"
#include "bbshost/runtime/open_files.h"
#include "bbshost/runtime/prompt_queue.h"

namespace bbs {
namespace {

// One parse of a line: 'c' next char, 'w' next word, 'r' rest, 'e' at end,
// '0' rewind; each answer as text ("1"/"0" for at end, "" for '\0').
std::vector<std::string> parse(const std::string& line,
                               const std::string& steps) {
  // Every call starts with a new cursor, so cases can't affect each other. A '0' step adds no
  // answer, which is why a case can have fewer answers than steps.
  InputCursor cursor;
  cursor.setLine(line);
  std::vector<std::string> out;
  for (char step : steps) {
    switch (step) {
      case 'c': {
        char c = cursor.nextChar();
        // std::string(1, '\0') would be a string of length one and not equal to the "" in the
        // tables.
        out.push_back(c == '\0' ? "" : std::string(1, c));
        break;
      }
      case 'w':
        out.push_back(cursor.nextWord());
        break;
      case 'r':
        out.push_back(cursor.rest());
        break;
      case 'e':
        out.push_back(cursor.atEnd() ? "1" : "0");
        break;
      case '0':
        cursor.rewind();
        break;
    }
  }
  return out;
}

TEST(InputCursorTest, ReadsCommandsWordsAndTheRestAsModulesParseThem) {
  struct Case {
    const char* line;
    const char* steps;
    std::vector<std::string> answers;
  };
  // In the first case 'c' skips the leading blanks and gives 'r' in upper case, 'w' gives "105",
  // 'c' skips two blanks to 'X', and the line is then at its end. Words and the rest keep their
  // case, and the rest keeps its trailing blanks.
  const Case cases[] = {
      {"  r 105  x", "cwce", {"R", "105", "X", "1"}},
      {"a  some topic  ", "cre", {"A", "some topic  ", "1"}},
      {"", "cwre", {"", "", "", "1"}},
      {"   ", "e", {"1"}},
      {"hx", "cc0c", {"H", "X", "H"}},
      {"d", "cce", {"D", "", "1"}},
      {"zz top", "wwwe", {"zz", "top", "", "1"}},
      {"x rest", "cre0c", {"X", "rest", "1", "X"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.line, c.steps), c.answers)
        << "line '" << c.line << "' steps " << c.steps;
  }
}

TEST(SelectionTest, RestoresInOrderAndForgetsTheOldestPastItsDepth) {
  Selection<int> selection;
  selection.select(5);
  selection.select(7);
  selection.restore();
  EXPECT_EQ(selection.current(), 5);
  selection.restore();
  // 0 is the value before the first select, so it is also the last one to come back.
  EXPECT_EQ(selection.current(), 0);
  selection.restore();
  EXPECT_EQ(selection.current(), 0) << "nothing to restore changes nothing";

  // The selects save 0, 1, 2 and so on up to deepest - 1, six more than fit. The values 0 to 5
  // drop out, so kMaxDepth restores end at 6 and one more has nothing left to take.
  const int deepest = static_cast<int>(Selection<int>::kMaxDepth) + 6;
  for (int h = 1; h <= deepest; ++h) selection.select(h);
  for (size_t i = 0; i < Selection<int>::kMaxDepth; ++i) selection.restore();
  EXPECT_EQ(selection.current(), 6) << "the six oldest are forgotten";
  selection.restore();
  EXPECT_EQ(selection.current(), 6);
}

// enterCall hands the caller's stacks out as a Frame and starts new ones; leaveCall needs that
// same Frame to put them back.
TEST(OpenFilesTest, ARoutineCallStartsWithItsDefaultAndLeavesTheCallers) {
  OpenFiles files;
  files.messageSelection().set(3);
  files.messageSelection().select(4);
  files.dataSelection().select(2);
  OpenFiles::Frame saved = files.enterCall(9);
  EXPECT_EQ(files.messageSelection().current(), 9);
  EXPECT_EQ(files.dataSelection().current(), 0);
  // The routine's stack is empty, so this must neither change the 9 nor reach the caller's saved
  // 3.
  files.messageSelection().restore();
  EXPECT_EQ(files.messageSelection().current(), 9)
      << "the caller's stack is not the routine's";
  EXPECT_EQ(files.currentMessageFile(), nullptr) << "handle 9 names no file";
  EXPECT_EQ(files.currentDataFile(), nullptr);
  files.leaveCall(std::move(saved));
  EXPECT_EQ(files.messageSelection().current(), 4);
  EXPECT_EQ(files.dataSelection().current(), 2);
  files.messageSelection().restore();
  EXPECT_EQ(files.messageSelection().current(), 3);
}

TEST(BlockTableTest, FreesByOwnerAndTellsTheHookAboutEveryBlock) {
  // Declared outside the inner block because the table's destructor still calls the hook, which
  // writes to this vector.
  std::vector<void*> freed;
  {
    BlockTable table;
    table.setBeforeFree([&](void* p) { freed.push_back(p); });
    // Channel 7 and session 7 share a number on purpose: an owner is the kind and the number
    // together, so freeing channel 7 must leave c alone.
    auto* a =
        static_cast<unsigned char*>(table.allocate(16, BlockOwner::channel, 7));
    // A block of size 0 still gets an address of its own, so it can be found and freed like the
    // others.
    void* b = table.allocate(0, BlockOwner::channel, 8);
    void* c = table.allocate(4, BlockOwner::session, 7);
    void* d = table.allocate(4, BlockOwner::channel, 7);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], 0) << "byte " << i;
    ASSERT_NE(table.find(a), nullptr);
    EXPECT_EQ(table.find(a)->size, 16u);
    EXPECT_EQ(table.find(a + 1), nullptr) << "only a block's start is one";

    int outside = 0;
    table.free(&outside);
    EXPECT_TRUE(freed.empty()) << "memory not of the table is left alone";
    EXPECT_EQ(table.size(), 4u);

    table.freeOwned(BlockOwner::channel, 7);
    // Compared as sets, because the order in which an owner's blocks are freed is not part of the
    // check.
    EXPECT_EQ(std::set<void*>(freed.begin(), freed.end()),
              (std::set<void*>{a, d}));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find(b), nullptr);
    EXPECT_NE(table.find(c), nullptr);

    table.free(b);
    EXPECT_EQ(freed.back(), b);
    EXPECT_EQ(table.find(b), nullptr);
    // Only c is left now, so the single entry expected below comes from the table's destructor.
    freed.clear();
  }
  EXPECT_EQ(freed.size(), 1u) << "the table frees what is left when it goes";
}

TEST(PromptQueueTest, APromptPastTheBoundIsDroppedWhole) {
  PromptQueue queue;
  queue.append("menu> ");
  // With the 6 bytes of "menu> " waiting, this goes over the bound and none of it is kept. The
  // queue stays usable, so "more" still follows.
  queue.append(std::string(PromptQueue::kMaxBytes, 'x'));
  queue.append("more");
  EXPECT_EQ(queue.take(), "menu> more");
  EXPECT_EQ(queue.take(), "");
  // A prompt of exactly kMaxBytes fits an empty queue; the one byte after it does not.
  queue.append(std::string(PromptQueue::kMaxBytes, 'y'));
  queue.append("z");
  EXPECT_EQ(queue.take().size(), PromptQueue::kMaxBytes);
  queue.append("gone");
  queue.clear();
  EXPECT_EQ(queue.take(), "");
}

TEST(ChannelTableTest, ANumberIsReusedUnderANewGeneration) {
  ChannelTable table;
  ChannelState* first = table.open(nullptr);
  ChannelState* second = table.open(nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(second->id, 1);
  // Copied out before the erase, after which first must no longer be used.
  uint64_t oldGeneration = first->generation;
  table.erase(0);
  EXPECT_EQ(table.find(0), nullptr);
  ChannelState* again = table.open(nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, 0) << "the lowest free number";
  EXPECT_NE(again->generation, oldGeneration);
  // Generations also differ between channels that are open at the same time, not just between
  // successive users of one number.
  EXPECT_NE(again->generation, second->generation);

  while (table.ids().size() < static_cast<size_t>(kMaxChannels)) {
    // The ASSERT also ends the loop: without it, an early null would leave the count unchanged and
    // the loop running forever.
    ASSERT_NE(table.open(nullptr), nullptr);
  }
  EXPECT_EQ(table.open(nullptr), nullptr) << "every number in use";
}

}  // namespace
}  // namespace bbs

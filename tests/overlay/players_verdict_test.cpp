// The verdict at the end of an edit row: whether an applied value reached the game,
// on the overlay's clock moved by hand.
#include <gtest/gtest.h>

#include "overlay/overlay_clock.h"
#include "tests/overlay/players_fixture.h"

namespace {

// One look at the edit's verdict. In the cases below 0 shows nothing, 1 means the value is in the
// game, 2 is red and 3 is a plain note.
struct Step {
  uint64_t advance_ms;  // before the look
  bool match, keep;
  int verdict;
};

// Each sequence starts from a reset tab, so no apply time or mismatch carries over from the one
// before; with apply false the key has no apply time at all.
void run_steps(const char* what, bool apply, std::initializer_list<Step> steps) {
  players_tab_reset();
  overlay_clock_manual(1000000);
  if (apply) markApplied("7b5");
  uint64_t t = 0;
  for (const Step& s : steps) {
    overlay_clock_advance_ms(s.advance_ms);
    t += s.advance_ms;
    EXPECT_EQ(editState("7b5", s.match, s.keep), s.verdict) << what << " at " << t << " ms";
  }
}

TEST_F(PlayersTab, the_verdict_follows_the_time_since_the_apply_and_the_mismatch) {
  run_steps("a value in the game shows for 5 s", true, {{0, true, false, 1}, {4999, true, false, 1}, {1, true, false, 0}});
  // The mismatch counts from the first look that sees it, and the limit itself is not yet red: 0
  // at 1500 ms, 2 at 1501 ms.
  run_steps("a kept edit not taken turns red after 1.5 s", true,
            {{0, false, true, 0}, {1500, false, true, 0}, {1, false, true, 2}, {100000, false, true, 2}});
  run_steps("a once-only edit is red only between 3 and 60 s", true,
            {{0, false, false, 0},
             {2600, false, false, 0},  // mismatch 2.6 s, but only 2.6 s since the apply
             {401, false, false, 2},
             {56997, false, false, 2},
             {1, false, false, 2},      // 59.999 s: still red
             {1, false, false, 3},      // 60 s: a plain note
             {60000, false, false, 3}});
  run_steps("a once-only mismatch that starts late waits 2.5 s", true,
            {{10000, true, false, 0}, {0, false, false, 0}, {2500, false, false, 0}, {1, false, false, 2}});
  // The match at 1000 ms drops the first mismatch, so the look at 2000 ms starts a new one and
  // gives 0; counted from 0 ms it would already be red. Red comes at 3501 ms.
  run_steps("a match in between starts the mismatch again", true,
            {{0, false, true, 0}, {1000, false, true, 0}, {0, true, true, 1}, {1000, false, true, 0}, {1501, false, true, 2}});
  run_steps("never applied: once-only is a note at once, kept turns red", false,
            {{0, false, false, 3}, {0, true, false, 0}, {0, false, true, 0}, {1501, false, true, 2}});
}

// The mismatch seen at 7000 is 2000 ms old at 9000, hence red. The two sets are checked before the
// last look, since that look sees a mismatch again.
TEST_F(PlayersTab, an_apply_forgets_the_mismatch_and_the_warning) {
  overlay_clock_manual(5000);
  markApplied("7b5");
  overlay_clock_advance_ms(2000);
  EXPECT_EQ(editState("7b5", false, true), 0);
  overlay_clock_advance_ms(2000);
  EXPECT_EQ(editState("7b5", false, true), 2);
  editWarned.insert("7b5");
  markApplied("7b5");
  EXPECT_FALSE(editWarned.count("7b5"));
  EXPECT_FALSE(editMismatchSince.count("7b5"));
  EXPECT_EQ(editState("7b5", false, true), 0) << "the mismatch counts from the new apply";
}

}  // namespace

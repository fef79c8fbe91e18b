/*
 * Checks the text helpers the screens draw with: each startup status line gives a progress
 * fraction, a headline and a detail line; elapsed time and progress give a remaining-time phrase;
 * byte counts become sizes; a file card gets its footer, moving flag and label; and a snapshot
 * gives a screen. Each test is a table of cases run in a loop, and the input is streamed into
 * every expectation so a failure names the row that broke.
 */
#include <gtest/gtest.h>

#include "app/texts.h"

namespace wd::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Progress and copy are matched separately, so one line can take one line's fraction and another's
// copy: "UTXOs ready, transaction complete" gets 0.93 but the almost-ready copy. A leading clock
// time such as "12:04:31 " is ignored, and a bare time reads like an empty status. A numeric count
// after "ready:" is put into a singular or plural detail; "3a" or no count drops the number.
// Unknown lines such as "Funding retry" become their own detail under the default headline.
TEST(Startup, ProgressAndCopyForEachStatusLine) {
  struct Case {
    const char* status;
    double fraction;
    const char* headline;
    const char* detail;
  } cases[] = {
      {"Starting Wendrall…", 0.08, "Setting up your secure session...", "Starting Wendrall Drop"},
      {"Loading VorlaneNetwork nodes...", 0.22, "Establishing a secure connection...",
       "Looking up VorlaneNetwork nodes"},
      {"12:04:31 Loading VorlaneNetwork nodes...", 0.22, "Establishing a secure connection...",
       "Looking up VorlaneNetwork nodes"},
      {"12:04:31", 0.08, "Setting up your secure session...", "Starting Wendrall Drop"},
      {"VorlaneNetwork nodes ready: 7", 0.40, "Establishing a secure connection...",
       "7 VorlaneNetwork nodes are ready"},
      {"VorlaneNetwork nodes ready: 1", 0.40, "Establishing a secure connection...",
       "1 VorlaneNetwork node is ready"},
      {"VorlaneNetwork nodes ready: 0", 0.40, "Establishing a secure connection...",
       "0 VorlaneNetwork nodes are ready"},
      {"VorlaneNetwork nodes ready: 3a", 0.40, "Establishing a secure connection...",
       "VorlaneNetwork nodes are ready"},
      {"VorlaneNetwork nodes ready", 0.40, "Establishing a secure connection...",
       "VorlaneNetwork nodes are ready"},
      {"Checking VorlaneNetwork ID UTXOs...", 0.55, "Checking your secure session...",
       "Confirming this session on the network"},
      {"Resuming pending funding transaction...", 0.70, "Resuming your secure session...",
       "Finishing a previous setup step"},
      {"Pending funding transaction complete", 0.84, "Setting up your secure session...",
       "Your secure session is almost ready"},
      {"Creating initial VorlaneNetwork ID UTXO...", 0.70, "Creating your secure session...",
       "This can take a minute the first time"},
      {"Initial VorlaneNetwork ID UTXO ready", 0.84, "Setting up your secure session...",
       "Your secure session is almost ready"},
      {"VorlaneNetwork ID UTXOs ready", 0.93, "Opening a secure connection...",
       "Your secure session is ready"},
      {"UTXOs ready, transaction complete", 0.93, "Setting up your secure session...",
       "Your secure session is almost ready"},
      {"Funding retry", 0.16, "Setting up your secure session...", "Funding retry"},
      {"waiting for funding", 0.62, "Setting up your secure session...", "waiting for funding"},
      {"Wendrall Drop is already running", 0.16, "Setting up your secure session...",
       "Wendrall Drop is already running"},
      {"", 0.08, "Setting up your secure session...", "Starting Wendrall Drop"},
  };
  for (const Case& c : cases) {
    // EXPECT_DOUBLE_EQ allows a few units of rounding error, so fractions written as decimal
    // literals still compare equal.
    EXPECT_DOUBLE_EQ(startupProgress(c.status), c.fraction) << c.status;
    StartupCopy copy = startupCopy(c.status);
    EXPECT_EQ(copy.headline, c.headline) << c.status;
    EXPECT_EQ(copy.detail, c.detail) << c.status;
  }
}

// The estimate extends elapsed time to the whole run: 6 s at 0.40 means 15 s in all, so 9 s
// remain, and 1 s at 0.22 leaves about 3.5 s, shown as 4. Past a minute the text switches to
// minutes: 100 s at 0.40 leaves 150 s, shown as 3 minutes. The table expects no text at 399 ms
// elapsed or at fractions 0.11 and 0.99.
TEST(Startup, RemainingTime) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    double fraction;
    const char* text;
  } cases[] = {
      {seconds(6), 0.40, "~ 9 seconds remaining"},
      {seconds(1), 0.22, "~ 4 seconds remaining"},
      {seconds(100), 0.40, "~ 3 minutes remaining"},
      // 59.6 s rounds to 60 seconds, still below the minute rule.
      {milliseconds(59600), 0.5, "~ 60 seconds remaining"},
      {seconds(1), 0.5, "~ 1 second remaining"},
      {seconds(90), 0.5, "~ 1 minute remaining"},
      {milliseconds(399), 0.5, ""},
      {seconds(10), 0.11, ""},
      {seconds(10), 0.99, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remainingText(c.elapsed, c.fraction), c.text) << c.elapsed.count();
  // Percentages are whole numbers with no leading zero: 0.08 gives "8%".
  EXPECT_EQ(percentText(0.4), "40%");
  EXPECT_EQ(percentText(0.08), "8%");
}

// The unit is picked from the raw byte count before rounding, so 1048575 bytes stays "1024 KB" and
// does not become "1 MB". KB and MB are whole numbers with halves going to the even integer: 2560
// (2.5 KB) reads "2 KB" and 3584 (3.5 KB) reads "4 KB". Only GB gets one decimal: 2400000000 bytes
// is about 2.235 GB, shown as "2.2 GB".
TEST(FormatSize, Table) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KB"},
               {2560, "2 KB"},
               {3584, "4 KB"},
               {1048575, "1024 KB"},
               {1048576, "1 MB"},
               {1073741823, "1024 MB"},
               {1073741824, "1.0 GB"},
               {2400000000, "2.2 GB"}};
  for (const Case& c : cases) EXPECT_EQ(formatSize(c.n), c.text) << c.n;
}

TEST(Cards, FooterProgressAndLabel) {
  // The flags are given in field order: incoming, ready, saved, failed. Id, name and detail are
  // fixed because the footer ignores them.
  auto item = [](std::int64_t size, std::int64_t done, bool in, bool ready, bool saved,
                 bool failed) {
    return activityItem{"f1", "a", size, done, in, ready, saved, failed, ""};
  };
  struct Case {
    activityItem it;
    Footer footer;
    bool moving;
    const char* label;
  } cases[] = {
      {item(100, 50, true, false, false, false), Footer::kMoving, true, "Receiving  ·  50%"},
      {item(1000, 999, false, false, false, false), Footer::kMoving, true, "Sending  ·  99%"},
      // Above 16 MiB a single-precision fraction would already read 100%.
      {item((64LL << 20) + 1, 64LL << 20, false, false, false, false), Footer::kMoving, true,
       "Sending  ·  99%"},
      // An empty file waits its turn like any other: it is delivered only once it has been sent.
      {item(0, 0, false, false, false, false), Footer::kMoving, true, "Sending  ·  0%"},
      {item(0, 0, true, false, false, false), Footer::kMoving, true, "Receiving  ·  0%"},
      {item(0, 0, false, true, false, false), Footer::kDelivered, false, nullptr},
      {item(100, 100, false, true, false, false), Footer::kDelivered, false, nullptr},
      {item(100, 100, true, true, false, false), Footer::kSave, false, nullptr},
      {item(100, 100, true, true, true, false), Footer::kSaved, false, nullptr},
      {item(100, 10, true, false, true, true), Footer::kFailed, false, nullptr},
      {item(100, 10, false, false, false, true), Footer::kFailed, false, nullptr},
  };
  // A card moves until it is ready or failed. Failed wins even over saved. A ready outgoing file
  // is delivered, and a ready incoming one offers Save until it is saved. The percent is floored,
  // so 999 of 1000 reads 99%.
  for (const Case& c : cases) {
    EXPECT_EQ(cardFooter(c.it), c.footer) << c.it.size << "/" << c.it.done;
    EXPECT_EQ(cardMoving(c.it), c.moving);
    if (c.label) {
      EXPECT_EQ(progressLabel(c.it), c.label);
    }
  }
  // A ready card shows full progress whatever `done` says, and an empty card that is not ready
  // shows 0 rather than dividing by its zero size.
  EXPECT_EQ(cardProgress(item(100, 50, false, true, false, false)), 1.0);
  EXPECT_EQ(cardProgress(item(0, 0, false, false, false, false)), 0.0);
}

TEST(Counts, FileCount) {
  // Only a count of exactly 1 takes the singular.
  EXPECT_EQ(countText(0), "0 files");
  EXPECT_EQ(countText(1), "1 file");
  EXPECT_EQ(countText(7), "7 files");
}

// Not ready always means loading. An empty peer ID means establish, even when linked. A peer whose
// link is down shows wait if it was never linked and lost if it was. A peer with the link up shows
// share.
TEST(ScreenChoice, FromTheSnapshot) {
  struct Case {
    bool ready;
    const char* peer;
    bool up, linked;
    Screen screen;
  } cases[] = {
      {false, "p", true, true, Screen::kLoading}, {true, "", false, false, Screen::kEstablish},
      {true, "p", false, false, Screen::kWait},   {true, "p", false, true, Screen::kLost},
      {true, "p", true, true, Screen::kShare},    {true, "", false, true, Screen::kEstablish},
  };
  for (const Case& c : cases) {
    snapshot s;
    s.ready = c.ready;
    s.peerID = c.peer;
    s.peerUp = c.up;
    s.linked = c.linked;
    // The expected screen's name is printed so a failing row can be told apart.
    EXPECT_EQ(ScreenFor(s), c.screen) << ScreenName(c.screen);
  }
}

// The match is case-sensitive: "Couldn't" counts only with a capital, and "failed" only in lower
// case, so a bare "Failed" is no problem.
TEST(ProblemStatus, CapitalCouldntOrFailedAnywhere) {
  EXPECT_TRUE(problemStatus("Couldn't reach the ledger"));
  EXPECT_TRUE(problemStatus("roster pull failed: timeout"));
  EXPECT_FALSE(problemStatus("couldn't read that file"));
  EXPECT_FALSE(problemStatus("Failed"));
  EXPECT_FALSE(problemStatus("Add a peer to connect"));
}

}  // namespace
}  // namespace wd::app

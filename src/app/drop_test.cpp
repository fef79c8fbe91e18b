#include <gtest/gtest.h>

#include <atomic>

#include "app/drop.h"

namespace wd::app {
namespace {

using Paths = std::vector<std::string>;

TEST(PathFromToken, Table) {
  struct Case {
    std::string_view line;
    bool windows;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/ann/My%20Files/a.txt", false, "/home/ann/My Files/a.txt"},
      {"file://otherhost/srv/share/b.txt", false, "/srv/share/b.txt"},
      // The drive-letter rule only applies on Windows; elsewhere the path stays absolute.
      {"file:///C:/Users/Ann%20B/c.txt", true, "C:/Users/Ann B/c.txt"},
      {"file:///C:/Users/Ann%20B/c.txt", false, "/C:/Users/Ann B/c.txt"},
      {"/a:b", false, "/a:b"},
      {"/a:b", true, "a:b"},
      {"C:\\Users\\Ann\\d.txt", true, "C:\\Users\\Ann\\d.txt"},
      {"file:///tmp/x%00.txt", false, std::nullopt},  // an escape that decodes to NUL
      {"file:///tmp/bad%zz", false, std::nullopt},
      {"file:///tmp/cut%4", false, std::nullopt},
      {"file://host", false, std::nullopt},           // no path
      {"file:///a%2Fb", false, "/a/b"},
      {"file:///tmp/q.txt?x=1#frag", false, "/tmp/q.txt"},
      {"https://example.invalid/a", false, std::nullopt},
      {"smb://server/share", false, std::nullopt},
      {"FILE:///tmp/a", false, std::nullopt},  // other casing counts as another scheme
      {"relative/path.txt", false, "relative/path.txt"},
      {std::string_view("/tmp/raw\0nul", 12), false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pathFromToken(c.line, c.windows), c.path) << c.line;
}

TEST(PathsFromList, LinesCommentsRepeatsAndLineEnds) {
  EXPECT_EQ(pathsFromList("# comment\r\nfile:///tmp/a.txt\r\n\r\nfile:///tmp/a.txt\r\n"
                          "  /tmp/b.txt  \nhttp://x.invalid/\r\r/tmp/c\n",
                          false),
            (Paths{"/tmp/a.txt", "/tmp/b.txt", "/tmp/c"}));
  EXPECT_EQ(pathsFromList("", false), Paths{});
  EXPECT_EQ(uniquePaths({"/a\n/b", "/b\n/c"}, false), (Paths{"/a", "/b", "/c"}));
}

TEST(PathsFromTransfers, UriListsWinOverPlainText) {
  struct Case {
    std::vector<Transfer> in;
    Paths out;
  } cases[] = {
      {{{"text/uri-list", "file:///tmp/a\n"}, {"text/plain", "/tmp/plain"}}, {"/tmp/a"}},
      // Plain text holding a file URI counts as a URI list; its scheme-less lines still count.
      {{{"text/plain", "/tmp/x\nfile:///tmp/y\nftp://z.invalid/w"}}, {"/tmp/x", "/tmp/y"}},
      {{{"text/plain", "/tmp/p\n/tmp/q"}}, {"/tmp/p", "/tmp/q"}},
      // A URI list that yields nothing lets the plain text through.
      {{{"text/uri-list", "# nothing\n"}, {"text/plain", "/tmp/r"}}, {"/tmp/r"}},
      {{{"application/octet-stream", ""}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsFromTransfers(c.in, false), c.out);
}

TEST(PathsFromTransfers, ReadsAtMostOneMebibyte) {
  std::string data = "/tmp/first\n" + std::string(kTransferReadLimit, 'x') + "\n/tmp/beyond\n";
  Paths got = PathsFromTransfers({{"text/plain", data}}, false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "/tmp/first");
  EXPECT_EQ(got[1].size(), kTransferReadLimit - 11);  // the cut line, parsed like any other
}

TEST(DropState, HoverFollowsTheWellAndRefusesWhileBlocked) {
  DropState d;
  std::atomic<int> repaints{0};
  d.setDropWindow([&] { repaints++; });
  d.setDropBlocked(false);
  // No well yet: nothing lights up.
  d.noteDragAt(50, 50, true);
  EXPECT_FALSE(d.dragOverWindow());
  d.setDropWell(Rect{10, 20, 110, 220});
  struct Case {
    double x, y;
    bool active, window, well;
  } cases[] = {
      {50, 19, true, true, false},  {50, 20, true, true, true},    {10, 100, true, true, true},
      {110, 100, true, true, false}, {109, 219, true, true, true}, {50, 50, false, false, false},
  };
  for (const Case& c : cases) {
    d.noteDragAt(c.x, c.y, c.active);
    EXPECT_EQ(d.dragOverWindow(), c.window) << c.x << "," << c.y;
    EXPECT_EQ(d.dragOverWell(), c.well) << c.x << "," << c.y;
  }
  int before = repaints;
  d.noteDragAt(50, 50, true);
  EXPECT_EQ(repaints, before + 1);
  d.noteDragAt(51, 50, true);  // no flag changed: no repaint
  EXPECT_EQ(repaints, before + 1);

  d.setDropBlocked(true);
  EXPECT_FALSE(d.dragOverWell());
  d.noteDragAt(50, 50, true);
  EXPECT_FALSE(d.dragOverWell());
  d.deliverOSPaths({"/tmp/a"});
  EXPECT_TRUE(d.takeOSDrops().empty());

  d.setDropBlocked(false);
  d.noteDragAt(50, 50, true);
  d.deliverOSPaths({" /tmp/a ", "/tmp/b", "/tmp/a", ""});
  EXPECT_FALSE(d.dragOverWell());
  EXPECT_EQ(d.takeOSDrops(), (Paths{"/tmp/a", "/tmp/b"}));
  EXPECT_TRUE(d.takeOSDrops().empty());
}

}  // namespace
}  // namespace wd::app

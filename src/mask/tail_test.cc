#include "mask/tail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mask/redact.h"

namespace vmesh {
namespace {

constexpr size_t kMaxLine = 4096;

// The whole-file algorithm, step by step.
std::vector<std::string> wholeFileTail(const std::string& text, size_t n,
                                       size_t maxLine = kMaxLine) {
  std::string t;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\r\n") == 0) {
      t += '\n';
      ++i;
    } else {
      t += text[i];
    }
  }
  std::vector<std::string> pieces(1);
  for (char c : t) {
    if (c == '\n')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  if (pieces.back().empty()) pieces.pop_back();
  if (pieces.size() > n) pieces.erase(pieces.begin(), pieces.end() - n);
  // The newest line too long takes the place of itself and all before it.
  for (size_t i = pieces.size(); i-- > 0;) {
    if (pieces[i].size() > maxLine) {
      pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(i));
      pieces[0] = "[line too long, left out]";
      break;
    }
  }
  if (!t.empty() && t.back() != '\n') redactCutEnd(pieces.back());
  // Masked as the lines they are (redactLines), which redact() and the
  // split calls test on their own.
  std::string lines;
  for (const auto& p : pieces) lines += p + '\n';
  redactLines(lines);
  pieces.clear();
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find('\n', start);
    pieces.push_back(lines.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

class TailTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "tail_test_XXXXXX";
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path_.c_str()); }

  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }

  // Compares with the reference for every n up to two past the line count,
  // for block sizes that put a boundary at every offset, and for lines too
  // long from 0 bytes on.
  void check(const std::string& text) {
    write(text);
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    auto joined = [](const std::vector<std::string>& lines) {
      std::string out;
      for (const auto& line : lines) out += line + '\n';
      return out;
    };
    for (size_t n = 1; n <= lines + 2; ++n) {
      const auto want = wholeFileTail(text, n);
      ASSERT_EQ(tailRedacted(path_, n), want) << testing::PrintToString(text) << " n=" << n;
      for (size_t block : {1, 2, 3, 5, 8, 64 * 1024}) {
        ASSERT_EQ(tailText(path_, n, block, kMaxLine), joined(want))
            << testing::PrintToString(text) << " n=" << n << " block=" << block;
      }
      for (size_t maxLine : {0, 1, 2, 3}) {
        const std::string cut = joined(wholeFileTail(text, n, maxLine));
        for (size_t block : {1, 3, 64 * 1024}) {
          ASSERT_EQ(tailText(path_, n, block, maxLine), cut)
              << testing::PrintToString(text) << " n=" << n << " block=" << block
              << " maxLine=" << maxLine;
        }
      }
    }
  }

  std::string path_;
};

TEST_F(TailTest, EveryShortFileMatchesWholeFileReading) {
  initRedact();
  const char kAlphabet[] = {'a', '\r', '\n'};
  // Every text of up to 6 bytes over {a, \r, \n}.
  std::vector<std::string> texts{""};
  for (size_t begin = 0, len = 0; len < 6; ++len) {
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : kAlphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  for (const auto& t : texts) check(t);
}

// Masked shapes among the lines too, a registration call spanning two of
// them included: each line is masked on its own.
TEST_F(TailTest, LongerFilesMatchWholeFileReading) {
  const std::string kToken = "eyJ" + std::string(40, 'x');
  const std::string kPieces[] = {"a",       "bc",  "\r",    "\n", "\r\n", "\r\r\n",
                                 kToken,    "eyJ", "\")", "\"",  "connector new ",
                                 "ZelkConnectorRegistration(\""};
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) text += kPieces[rng() % std::size(kPieces)];
    check(text);
  }
}

// Where the text is cut, no part of a credential shows: a last line
// without its end may be a token still being written, masked whatever its
// length; a registration call split across lines, by "\r\n" as by "\n", is
// masked on every line, also when the lines shown begin inside it. Ended
// lines are shown as they are.
TEST_F(TailTest, Cuts) {
  const std::string kCall = "ZelkConnectorRegistration(";
  static const struct {
    std::string file;
    size_t n;
    std::string want;
  } kCases[] = {
      {"a\nSession token: eyJ" + std::string(39, '0'), 5,
       "a\nSession token: <token-redacted>\n"},
      {"a\r\nauth eyJhbGciOi", 5, "a\nauth <token-redacted>\n"},
      {"auth eyJhbGciOi\r\nb", 5, "auth eyJhbGciOi\nb\n"},
      {"auth eyJhbGciOi\n", 5, "auth eyJhbGciOi\n"},
      {"auth eyJhbGciOi ", 5, "auth eyJhbGciOi \n"},
      {kCall + "\"AAAA\r\nBBBBBBBBBBBB\")\n", 5, kCall + "<redacted>\n<redacted>\")\n"},
      {kCall + "\"AAAA\nBBBBBBBBBBBB\")\n", 5, kCall + "<redacted>\n<redacted>\")\n"},
      {kCall + "\"AAAA\r\nBBBBBBBBBBBB\") ok\nc\n", 2, "<redacted>\") ok\nc\n"},
      {kCall + "\"AAAA\r\nBBBBBB\r\nCCCCCC\")\n", 2, "<redacted>\n<redacted>\")\n"},
  };
  for (const auto& c : kCases) {
    write(c.file);
    EXPECT_EQ(tailText(path_, c.n), c.want) << testing::PrintToString(c.file);
  }
}

// An unreadable path gives nothing, and why from the same open; a file read
// (an empty one too) leaves the reason empty.
TEST_F(TailTest, UnreadablePathsGiveNothing) {
  static const struct {
    std::string path, whyNot;
  } kCases[] = {
      {"", "no such file or directory"},
      {"/nonexistent/run.log", "no such file or directory"},
      {testing::TempDir(), "is a directory"},
      {"/dev/null", "invalid argument"},
  };
  for (const auto& c : kCases) {
    std::string whyNot = "stale", whyNot2 = "stale";
    EXPECT_TRUE(tailRedacted(c.path, 5, &whyNot).empty() &&
                tailText(c.path, 5, 2, kMaxLine, &whyNot2).empty())
        << c.path;
    EXPECT_EQ(whyNot, c.whyNot) << c.path;
    EXPECT_EQ(whyNot2, c.whyNot) << c.path;
  }
  for (const char* text : {"", "a\nb\n"}) {
    write(text);
    std::string whyNot = "stale";
    tailRedacted(path_, 5, &whyNot);
    EXPECT_EQ(whyNot, "") << text;
  }
  write("a\nb\n");
  EXPECT_TRUE(tailRedacted(path_, 0).empty());
  EXPECT_TRUE(tailText(path_, 0, 2, kMaxLine).empty());
}

}  // namespace
}  // namespace vmesh

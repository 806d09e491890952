// The live page as the live view serves it: every file of live/page byte for byte, under its path
// and content type, "/" for the page, and nothing else; every file that the page refers to is
// served too, so that it needs nothing from elsewhere.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "LivePage.h"

namespace {

using Vantrel::Live::findPageFile;
using Vantrel::Live::kPageFileCount;
using Vantrel::Live::kPageFiles;
using Vantrel::Live::PageFile;

std::string sourceOf(const std::string& name) {
  std::ifstream in(std::string(VANTREL_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string bytesOf(const PageFile& file) {
  return std::string(reinterpret_cast<const char*>(file.data), file.size);
}

TEST(LivePage, ServesEveryFileOfThePageAsItIs) {
  const struct {
    const char* name;
    const char* contentType;
  } files[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"page.js", "text/javascript; charset=utf-8"},
      {"protobuf.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
  };
  ASSERT_EQ(kPageFileCount, std::size(files));
  for (const auto& expected : files) {
    SCOPED_TRACE(expected.name);
    const PageFile* served = findPageFile(std::string("/") + expected.name);
    ASSERT_NE(served, nullptr);
    EXPECT_STREQ(served->contentType, expected.contentType);
    const std::string source = sourceOf(expected.name);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(bytesOf(*served), source);
  }
}

TEST(LivePage, AnswersTargetsByTheirPathAlone) {
  const PageFile* index = findPageFile("/index.html");
  ASSERT_NE(index, nullptr);
  const struct {
    const char* target;
    const PageFile* expected;
  } cases[] = {
      {"/", index},
      {"/?ws=ws://127.0.0.1:8765", index},
      {"/#camera", index},
      {"/page.js?v=2", findPageFile("/page.js")},
      {"", nullptr},
      {"index.html", nullptr},
      {"/index.htm", nullptr},
      {"/../index.html", nullptr},
      {"//index.html", nullptr},
      {"/live/page/index.html", nullptr},
      {"/PAGE.JS", nullptr},
      {"/favicon.ico", nullptr},
      {"http://127.0.0.1/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(findPageFile(c.target), c.expected);
  }
  EXPECT_NE(findPageFile("/page.js"), nullptr);
}

// What the page's HTML, style and scripts load (src=, href=, url(), import ... from), each of its
// own origin and served here; data: addresses are the only other kind.
TEST(LivePage, EverythingThePageLoadsIsServedHere) {
  const std::regex reference(
      R"re((?:src|href)="([^"]*)"|url\(([^)]*)\)|from\s+"([^"]*)"|import\(\s*"([^"]*)")re");
  std::set<std::string> seen;
  for (size_t i = 0; i < kPageFileCount; ++i) {
    const std::string text = bytesOf(kPageFiles[i]);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), reference);
         match != std::sregex_iterator(); ++match) {
      std::string target;
      for (size_t group = 1; group < match->size() && target.empty(); ++group)
        target = (*match)[group];
      SCOPED_TRACE(std::string(kPageFiles[i].path) + " refers to " + target);
      if (target.rfind("data:", 0) == 0) continue;
      ASSERT_EQ(target.find(':'), std::string::npos) << "an address elsewhere";
      const std::string path = target.rfind("./", 0) == 0 ? target.substr(1) : "/" + target;
      EXPECT_NE(findPageFile(path), nullptr);
      seen.insert(path);
    }
  }
  // The HTML loads the style and the script, the script loads the decoder.
  EXPECT_EQ(seen, (std::set<std::string>{"/style.css", "/page.js", "/protobuf.js"}));
}

}  // namespace

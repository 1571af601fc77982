// Names, queries and the storage read behind getData, over a stand-in read hook
// that records what it was asked for.
#include "ux/getdata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sys/conf.h"
#include "sys/hooks.h"

namespace {

using pelkit::util::SharedBytes;

// The read hook logs every path it is asked for, in order. It answers with the stored bytes, with
// an empty SharedBytes for an unknown name (which getData reports as ERR_NOTEXIST), or with an
// error for failing.
class GetData : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::SetDefaults();
    sys::GetData = [this](std::string_view path) -> sys::Outcome<SharedBytes> {
      asked.emplace_back(path);
      if (path == "failing") return {{}, sys::ERR_UNDEFINED};
      auto it = stored.find(std::string(path));
      return {it == stored.end() ? SharedBytes() : it->second};
    };
  }
  void TearDown() override {
    sys::GetData = nullptr;
    sys::SetDefaults();
  }
  void store(const std::string& name, std::string bytes) { stored[name] = SharedBytes::Own(std::move(bytes)); }

  std::map<std::string, SharedBytes> stored;
  std::vector<std::string> asked;
};

// Equal data pointers show that the stored buffer itself reaches FileData, whatever query follows
// the name.
TEST_F(GetData, StoredBytesAreSentWithoutACopy) {
  store("a.txt", "plain");
  for (const char* uri : {"/a.txt", "/a.txt?txt/gbk", "/a.txt?x", "/a.txt?mode/1/w/10"}) {
    ux::FileData d = ux::getData(uri);
    EXPECT_EQ(d.err, nullptr);
    EXPECT_EQ(d.bytes.data(), stored["a.txt"].data()) << uri;
  }
}

// The leading slash is dropped, and only the text before the first question mark after it is the
// name. That text is unescaped with + read as a space, and a malformed escape such as %zz leaves
// the name as written.
TEST_F(GetData, NameBeforeTheFirstQuestionMarkIsUnescaped) {
  store("?x", "1");
  store("a?b", "2");
  store("a b", "3");
  store("a%zz", "4");
  const std::pair<const char*, const char*> cases[] = {
      {"/?x", "?x"},  {"/a%3Fb?txt", "a?b"}, {"/a%20b", "a b"}, {"/a+b?x/y", "a b"},
      {"/a%zz", "a%zz"},
  };
  for (auto [uri, name] : cases) {
    asked.clear();
    ux::FileData d = ux::getData(uri);
    EXPECT_EQ(d.err, nullptr) << uri;
    EXPECT_EQ(asked, std::vector<std::string>{name}) << uri;
  }
}

// The leading slash is stripped, so /s.txt reads s.txt and misses the file stored as /s.txt. With
// SLASH set, an absent name is asked for once more with a slash in front. //none already yields
// /none and gets no second try.
TEST_F(GetData, AbsentFilesAndTheSlashRetry) {
  store("/s.txt", "slashed");
  EXPECT_EQ(ux::getData("/s.txt").err, sys::ERR_NOTEXIST);
  EXPECT_EQ(asked, std::vector<std::string>{"s.txt"});

  sys::Conf.SLASH = true;
  asked.clear();
  ux::FileData d = ux::getData("/s.txt?txt");
  EXPECT_EQ(d.bytes.view(), "slashed");
  EXPECT_EQ(d.contentType, "text/plain");
  EXPECT_EQ(asked, (std::vector<std::string>{"s.txt", "/s.txt"}));

  asked.clear();
  EXPECT_EQ(ux::getData("/none").err, sys::ERR_NOTEXIST);
  EXPECT_EQ(asked, (std::vector<std::string>{"none", "/none"}));  // the slash is added once only
  asked.clear();
  EXPECT_EQ(ux::getData("//none").err, sys::ERR_NOTEXIST);
  EXPECT_EQ(asked, std::vector<std::string>{"/none"});
}

TEST_F(GetData, AFailedReadIsNoAbsentFile) {
  sys::Conf.SLASH = true;
  EXPECT_EQ(ux::getData("/failing").err, sys::ERR_UNDEFINED);
  EXPECT_EQ(asked, std::vector<std::string>{"failing"});  // no retry either
}

// With nothing after the slash there is no name: no read, no error and empty bytes.
TEST_F(GetData, OneCharacterUriReadsNothing) {
  ux::FileData d = ux::getData("/");
  EXPECT_TRUE(d.bytes.empty());
  EXPECT_EQ(d.err, nullptr);
  EXPECT_TRUE(asked.empty());
}

// Hex digits match in either case, and %00 yields a NUL byte. A percent sign without two hex
// digits after it makes the whole text invalid, giving nullopt.
TEST(QueryUnescape, Forms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"},   {"a+b", "a b"},      {"%41%4a%4A", "AJJ"}, {"%2B", "+"},
      {"%00", std::string(1, '\0')},           {"\xc3\xbc", "\xc3\xbc"},
      {"%zz", std::nullopt}, {"a%2", std::nullopt}, {"%", std::nullopt}, {"%%41", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ux::queryUnescape(in), want) << in;
}

}  // namespace

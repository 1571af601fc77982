// The console's page texts: every page renders in both languages, markup in
// data shows as text, each label a page uses exists in both languages, and the
// alert page escapes its message.
#include "ux/page.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "ux/page_assets.h"

namespace ux {
namespace {

// A script element, so a page that inserted data without escaping would carry this exact string,
// and each test searches the rendered page for it.
constexpr const char* kHostile = "<script>alert(1)</script>";
// The form kHostile takes once its angle brackets are escaped, expected wherever a page shows the
// data.
constexpr const char* kEscaped = "&lt;script&gt;alert(1)&lt;/script&gt;";

// Data that puts the hostile text everywhere a page shows data.
TplData HostileData() {
  // Fills the keys the pages read as data, putting the hostile text next to ordinary values so
  // that each page showing data has something to escape.
  TplData d;
  d.set("Show", kHostile);
  d.set("ShowCreate", TplData::type::bool_true);
  std::vector<std::string> names = {kHostile, "plain"};
  // Each name becomes one list entry; the hostile name fills both fields, and "plain" gives the
  // list a second entry.
  d.set("AdminUser", tplList(names, [](TplData& o, const std::string& n) {
          o.set("name", n);
          o.set("label", n);
        }));
  d.set("files", tplList(names, [](TplData& o, const std::string& n) {
          o.set("Name", n);
          o.set("Time", n);
          o.set("FileSize", "1");
          o.set("FragmentSize", "1");
          o.set("readonly", TplData::type::bool_true);
          o.set("canDefrag", TplData::type::bool_true);
        }));
  return d;
}

TEST(PageTest, EveryPageRendersInBothLanguagesWithDataEscaped) {
  for (bool english : {false, true}) {
    // The loop relies on page ids being consecutive from kLoginPage to kMonitorPage; a page id
    // outside that range would go untested.
    for (int id = kLoginPage; id <= kMonitorPage; ++id) {
      std::string html = tplToHtml(english, id, HostileData());
      SCOPED_TRACE(testing::Message() << "page " << id << (english ? " en" : " zh"));
      ASSERT_FALSE(html.empty());
      // rfind from position 0 can only match at the start, so this checks a prefix without
      // scanning the page.
      EXPECT_EQ(html.rfind("<html", 0), 0u);  // starts with the html element
      EXPECT_EQ(html.find(kHostile), std::string::npos);
      // A leftover "{{" would mean a template tag was not expanded.
      EXPECT_EQ(html.find("{{"), std::string::npos);
      // Only these two pages are expected to show the hostile data, so only they must contain the
      // escaped form; the other pages just must not contain the raw text.
      if (id == kAccountsPage || id == kFragmentPage) {
        EXPECT_NE(html.find(kEscaped), std::string::npos);
      }
      if (id != kLoginPage) {
        EXPECT_NE(html.find(english ? "Account Management" : "账号管理"), std::string::npos);
        EXPECT_NE(html.find(english ? "/lang?lang=zh" : "/lang?lang=en"), std::string::npos);
      }
    }
  }
  // Ids 0 and 7 lie outside the page range and give an empty string rather than failing.
  EXPECT_EQ(tplToHtml(true, 0, TplData()), "");
  EXPECT_EQ(tplToHtml(true, 7, TplData()), "");
}

TEST(PageTest, ActiveLinkAndPageData) {
  std::string files = tplToHtml(true, kFilesPage, TplData());
  EXPECT_NE(files.find(R"(class="nav-link active" href="/file")"), std::string::npos);
  EXPECT_NE(files.find(R"(class="nav-link" href="/init")"), std::string::npos);
  EXPECT_NE(tplToHtml(true, kAboutPage, TplData()).find(", version 1.0.8"), std::string::npos);
  EXPECT_NE(tplToHtml(false, kAboutPage, TplData()).find(", 版本 v1.0.8"), std::string::npos);
  // The observer choice is offered only once an account exists.
  TplData init;
  init.set("ShowCreate", TplData::type::bool_true);
  init.set("Init", TplData::type::bool_true);
  // With Init true the observer choice is absent; setting Init to false on the same data makes it
  // appear.
  EXPECT_EQ(tplToHtml(true, kAccountsPage, init).find("typeObserver"), std::string::npos);
  init.set("Init", TplData::type::bool_false);
  const std::string accounts = tplToHtml(true, kAccountsPage, init);
  EXPECT_NE(accounts.find("typeObserver"), std::string::npos);
  // Show is never set here, so the notice element must be missing.
  EXPECT_EQ(accounts.find(R"(id="show")"), std::string::npos);  // no notice without a Show text
}

TEST(PageTest, EveryLabelUsedExistsInBothLanguages) {
  std::set<std::string> used;
  for (const char* file : {"nav.html", "login.html", "init.html", "about.html", "file.html", "fragment.html",
                           "monitor.html", "file.js", "fragment.js", "monitor.js"}) {
    std::string text(asset(file));
    ASSERT_FALSE(text.empty()) << file;
    // Every "L." not preceded by a letter starts a label reference.
    for (size_t at = text.find("L."); at != std::string::npos; at = text.find("L.", at + 2)) {
      if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
      size_t end = at + 2;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      // A bare "L." followed by a non-letter records nothing.
      if (end > at + 2) used.insert(text.substr(at + 2, end - at - 2));
    }
  }
  // Without this, a scan that found no references would let the loop below pass with no keys
  // checked.
  ASSERT_GT(used.size(), 20u);
  for (const char* labels : {"labels_en.json", "labels_zh.json"}) {
    nlohmann::json j = nlohmann::json::parse(asset(labels));
    for (const std::string& key : used) EXPECT_TRUE(j.contains(key)) << labels << " lacks " << key;
  }
}

TEST(PageTest, PagesWithoutDataAreRenderedOnce) {
  for (bool english : {false, true}) {
    for (int id : {kLoginPage, kAboutPage, kFilesPage, kMonitorPage}) {
      EXPECT_EQ(staticPage(english, id), tplToHtml(english, id, TplData())) << id;
      // The same address on two calls shows that each page is built once and kept.
      EXPECT_EQ(&staticPage(english, id), &staticPage(english, id));
    }
  }
  EXPECT_NE(staticPage(true, kFilesPage), staticPage(false, kFilesPage));
  // The out-of-range id 9 yields an empty page.
  EXPECT_EQ(staticPage(true, 9), "");
}

TEST(PageTest, AlertPage) {
  std::string html = resultHtml(std::string("server error:") + kHostile);
  // The prefix stays as plain text, while the hostile part comes out escaped inside the heading.
  EXPECT_NE(html.find(std::string("<h2>server error:") + kEscaped + "</h2>"), std::string::npos);
  EXPECT_NE(html.find(R"(id="s")"), std::string::npos);
  EXPECT_NE(html.find(" click here "), std::string::npos);
  EXPECT_NE(html.find(" go back。"), std::string::npos);
  EXPECT_NE(html.find("\"go back after \" + t + \" seconds\""), std::string::npos);
}

TEST(PageTest, TemplateErrorsGiveNothing) {
  // An unclosed section makes the template fail, and the result tests as false.
  EXPECT_FALSE(textTplByText("{{#open}} never closed", TplData()));
  // x is expanded with each of <, & and > escaped.
  EXPECT_EQ(textTplByText("a {{x}} b", TplData("x", "<&>")), "a &lt;&amp;&gt; b");
}

TEST(PageTest, BootstrapFilesAreEmbedded) {
  EXPECT_GT(asset("bootstrap.css").size(), 100000u);
  EXPECT_NE(asset("bootstrap.css").find("Bootstrap  v5.3.0-alpha1"), std::string_view::npos);
  EXPECT_GT(asset("bootstrap.min.js").size(), 10000u);
  // An unknown asset name gives an empty view.
  EXPECT_EQ(asset("no-such-file"), "");
}

}  // namespace
}  // namespace ux

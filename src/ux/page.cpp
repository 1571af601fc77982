// Rendering of the console's page texts.
#include "ux/page.h"

#include <array>

#include <nlohmann/json.hpp>

#include "quillo/logger/logger.h"
#include "sys/conf.h"
#include "ux/page_assets.h"

namespace ux {

namespace {

// Each page's text and the script it carries (the login, accounts and about
// pages need none).
struct PageText {
  const char* text;
  const char* script;
  const char* nav;  // the flag that marks its link active in the navigation bar
};
constexpr std::array<PageText, 6> kPages = {{
    {"login.html", nullptr, nullptr},
    {"init.html", nullptr, "navInit"},
    {"about.html", nullptr, nullptr},
    {"file.html", "file.js", "navFile"},
    {"fragment.html", "fragment.js", "navFragment"},
    {"monitor.html", "monitor.js", "navMonitor"},
}};

// The labels of one language: as a template object ("L") and as the JSON text
// that the page scripts read.
struct Labels {
  TplData object{TplData::type::object};
  std::string json;
};

Labels loadLabels(std::string_view file) {
  Labels out;
  const nlohmann::json j = nlohmann::json::parse(asset(file), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) out.object.set(key, value.get<std::string>());
  }
  out.json = j.dump();
  return out;
}

const Labels& labels(bool english) {
  static const Labels en = loadLabels("labels_en.json");
  static const Labels zh = loadLabels("labels_zh.json");
  return english ? en : zh;
}

}  // namespace

std::optional<std::string> textTplByText(std::string_view text, const TplData& data) {
  kainjow::mustache::mustache tpl{std::string(text)};
  if (!tpl.is_valid()) {
    logger::Error("kivTemplate:", tpl.error_message());
    return std::nullopt;
  }
  return tpl.render(data);
}

std::string tplToHtml(bool english, int id, const TplData& data) {
  if (id < kLoginPage || id > kMonitorPage) return "";
  const PageText& page = kPages[static_cast<size_t>(id - 1)];
  const Labels& l = labels(english);
  TplData d = data;
  d.set("lang", english ? "en" : "zh");
  d.set("L", l.object);
  d.set("labels", l.json);
  d.set("version", sys::kVersion);
  // The frame (head and navigation bar) shared by pages 2 to 6.
  d.set("nav", kainjow::mustache::partial{[] { return std::string(asset("nav.html")); }});
  if (page.nav) d.set(page.nav, TplData::type::bool_true);
  // The page's script is a built-in text of the program (never data), put in
  // unchanged; it reads its labels from the body's data-labels attribute.
  if (page.script) d.set("script", std::string(asset(page.script)));
  std::optional<std::string> html = textTplByText(asset(page.text), d);
  return html ? *html : std::string();
}

const std::string& staticPage(bool english, int id) {
  static const std::array<std::string, 2 * kMonitorPage + 2> pages = [] {
    std::array<std::string, 2 * kMonitorPage + 2> made;
    for (int i = kLoginPage; i <= kMonitorPage; ++i) {
      made[static_cast<size_t>(2 * i)] = tplToHtml(false, i, TplData());
      made[static_cast<size_t>(2 * i + 1)] = tplToHtml(true, i, TplData());
    }
    return made;
  }();
  const bool known = id >= kLoginPage && id <= kMonitorPage;
  return pages[known ? static_cast<size_t>(2 * id + (english ? 1 : 0)) : 0];
}

std::string resultHtml(std::string_view message) {
  TplData d;
  d.set("message", std::string(message));
  std::optional<std::string> html = textTplByText(asset("alert.html"), d);
  return html ? *html : std::string();
}

}  // namespace ux

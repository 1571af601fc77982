// The console's pages: the built-in page texts in Chinese and English, rendered
// with mustache (every value HTML-escaped; decisions and loops are computed
// before rendering and handed over as flags and lists), and the alert page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

namespace ux {

using TplData = kainjow::mustache::data;

// Page ids.
enum PageId : int { kLoginPage = 1, kAccountsPage, kAboutPage, kFilesPage, kFragmentPage, kMonitorPage };

// The page `id` in English or Chinese, rendered with `data` (an object). Empty
// for an id outside 1 to 6 and for a text that does not parse (logged).
std::string tplToHtml(bool english, int id, const TplData& data);

// The page `id` rendered without data, made once per language and kept: the
// login, about, files and monitor pages take no data.
const std::string& staticPage(bool english, int id);

// Renders `text` as a template with `data`; a parse error is written at ERROR
// through the default logger and gives none.
std::optional<std::string> textTplByText(std::string_view text, const TplData& data);

// The alert page: `message` as a heading and a link back, going back by itself
// after five seconds.
std::string resultHtml(std::string_view message);

// A list for a template: one object per element, made by `fill`.
template <class Range, class Fill>
TplData tplList(const Range& items, Fill&& fill) {
  TplData list{TplData::type::list};
  for (const auto& item : items) {
    TplData o;
    fill(o, item);
    list.push_back(o);
  }
  return list;
}

}  // namespace ux

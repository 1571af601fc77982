// Answers of the console's handlers.
#include "ux/console_http.h"

#include "ux/console_auth.h"

namespace ux {

namespace {
void answer(ravlo::HttpContext& ctx, int status, std::string_view body, std::string_view type) {
  if (!type.empty()) ctx.Writer().Header().set(ravlo::http::field::content_type, type);
  (void)ctx.ResponseBytes(status, body);
}
}  // namespace

void answerHtml(ravlo::HttpContext& ctx, const std::string& html) { answer(ctx, 200, html, "text/html; charset=utf-8"); }

void answerJson(ravlo::HttpContext& ctx, const std::string& json, int status) {
  answer(ctx, status, json, "application/json; charset=utf-8");
}

void answerEmpty(ravlo::HttpContext& ctx, int status) { answer(ctx, status, "", ""); }

void answerAlert(ravlo::HttpContext& ctx, std::string_view message) { answerHtml(ctx, resultHtml(message)); }

void answerPage(ravlo::HttpContext& ctx, int id, const TplData& data) {
  answerHtml(ctx, tplToHtml(getLang(ctx), id, data));
}

void answerStatic(ravlo::HttpContext& ctx, std::string_view bytes, std::string_view type) {
  ctx.Writer().Header().set(ravlo::http::field::content_type, type);
  (void)ctx.ResponseBytes(200, pelkit::util::SharedBytes(nullptr, bytes));
}

void answerStaticPage(ravlo::HttpContext& ctx, int id) {
  answerStatic(ctx, staticPage(getLang(ctx), id), "text/html; charset=utf-8");
}

}  // namespace ux

// Answers of the console's handlers.
#include "ux/console_http.h"

#include "ux/console_auth.h"

namespace ux {

namespace {
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

// An empty type leaves the content type unset, as answerEmpty needs. The result of ResponseBytes
// is ignored.
void answer(ravlo::HttpContext& ctx, int status, std::string_view body, std::string_view type) {
  if (!type.empty()) ctx.Writer().Header().set(ravlo::http::field::content_type, type);
  (void)ctx.ResponseBytes(status, body);
}
}  // namespace

void denyFraming(ravlo::HttpContext& ctx) {
  ravlo::http::fields& h = ctx.Writer().Header();
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", kNoFraming);
}

ravlo::ContextHandler unframed(ravlo::ContextHandler handler) {
  // The framing headers are set before the handler writes, so they go out with whatever answer it
  // sends.
  return [handler = std::move(handler)](ravlo::HttpContext& ctx) {
    denyFraming(ctx);
    handler(ctx);
  };
}

void answerHtml(ravlo::HttpContext& ctx, const std::string& html) { answer(ctx, 200, html, "text/html; charset=utf-8"); }

void answerJson(ravlo::HttpContext& ctx, const std::string& json, int status) {
  answer(ctx, status, json, "application/json; charset=utf-8");
}

void answerEmpty(ravlo::HttpContext& ctx, int status) { answer(ctx, status, "", ""); }

void answerAlert(ravlo::HttpContext& ctx, std::string_view message) { answerHtml(ctx, resultHtml(message)); }

void answerTryLater(ravlo::HttpContext& ctx, std::chrono::seconds wait, std::string_view message) {
  // Retry-After carries whole seconds and is set before the 429 is written, for both the empty and
  // the page form.
  ctx.Writer().Header().set(ravlo::http::field::retry_after, std::to_string(wait.count()));
  if (message.empty()) {
    answerEmpty(ctx, 429);
  } else {
    answer(ctx, 429, resultHtml(message), "text/html; charset=utf-8");
  }
}

void answerPage(ravlo::HttpContext& ctx, int id, const TplData& data) {
  // getLang is true for the "en" cookie, which chooses the template's language.
  answerHtml(ctx, tplToHtml(getLang(ctx), id, data));
}

void answerStatic(ravlo::HttpContext& ctx, std::string_view bytes, std::string_view type) {
  ctx.Writer().Header().set(ravlo::http::field::content_type, type);
  (void)ctx.ResponseBytes(200, pelkit::util::SharedBytes(nullptr, bytes));
}

void answerStaticPage(ravlo::HttpContext& ctx, int id) {
  // The page depends only on language and id, which lets answerStatic send it without rendering it
  // per request.
  answerStatic(ctx, staticPage(getLang(ctx), id), "text/html; charset=utf-8");
}

}  // namespace ux

// Answers of the console's handlers: HTML pages, JSON texts, empty answers, and
// the page guard that turns a failure into the alert page "server error:".
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "ravlo/context.h"
#include "util/recover.h"
#include "ux/page.h"

namespace ux {

// Forbids framing the answer in any page (clickjacking): X-Frame-Options DENY
// and Content-Security-Policy frame-ancestors 'none'. Every console answer
// carries them.
void denyFraming(ravlo::HttpContext& ctx);
// `handler` after denyFraming.
ravlo::ContextHandler unframed(ravlo::ContextHandler handler);

void answerHtml(ravlo::HttpContext& ctx, const std::string& html);
void answerJson(ravlo::HttpContext& ctx, const std::string& json, int status = 200);
// `status` with an empty body.
void answerEmpty(ravlo::HttpContext& ctx, int status);
// The alert page with `message`.
void answerAlert(ravlo::HttpContext& ctx, std::string_view message);
// A login refused unchecked after too many failures: 429 with Retry-After
// `wait`, and the alert page with `message` (none: an empty body).
void answerTryLater(ravlo::HttpContext& ctx, std::chrono::seconds wait, std::string_view message = {});
// A page of the console in the request's language.
void answerPage(ravlo::HttpContext& ctx, int id, const TplData& data);
// Bytes that live as long as the program (built-in files, pages rendered
// once), sent without a copy.
void answerStatic(ravlo::HttpContext& ctx, std::string_view bytes, std::string_view type);
// A page without data in the request's language (rendered once).
void answerStaticPage(ravlo::HttpContext& ctx, int id);

// Runs a page handler's work; a failure answers the alert page "server error:"
// followed by its text (the stack goes to the default logger).
template <class F>
void pageGuard(ravlo::HttpContext& ctx, F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    util::LogRecovered();
    answerAlert(ctx, std::string("server error:") + e.what());
  } catch (...) {
    util::LogRecovered();
    answerAlert(ctx, "server error:unknown failure");
  }
}

}  // namespace ux

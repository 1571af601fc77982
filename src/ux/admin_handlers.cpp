// The console's route handlers.
#include "ux/admin_handlers.h"

#include <algorithm>

#include "ravlo/origin.h"
#include "sys/conf.h"
#include "util/recover.h"
#include "ux/account.h"
#include "ux/api_json.h"
#include "ux/client_service.h"
#include "ux/console_auth.h"
#include "ux/console_data.h"
#include "ux/console_http.h"
#include "ux/page_assets.h"

namespace ux {

namespace {

// Turns the page data into template data: Init and ShowCreate become booleans, and each account
// pair becomes one list item with "name" and "label".
TplData adminViewData(const AdminView& view) {
  TplData d;
  if (!view.Show.empty()) d.set("Show", view.Show);  // an empty text would still open the section
  d.set("Init", TplData(view.Init));
  d.set("ShowCreate", TplData(view.ShowCreate));
  d.set("AdminUser", tplList(view.AdminUser, [](TplData& o, const std::pair<std::string, std::string>& u) {
          o.set("name", u.first);
          o.set("label", u.second);
        }));
  return d;
}

// Builds one list item per fragment file. A file is read-only when its Status is 1, and it can be
// defragmented only when it is read-only and has fragment bytes. For example, Status 1 with
// FragmentSize 0 shows as read-only without a defragment action.
TplData fragmentData(const std::vector<FragmentBean>& files) {
  TplData d;
  d.set("files", tplList(files, [](TplData& o, const FragmentBean& f) {
          o.set("Name", f.Name);
          o.set("Time", f.Time);
          o.set("FileSize", std::to_string(f.FileSize));
          o.set("FragmentSize", std::to_string(f.FragmentSize));
          o.set("readonly", TplData(f.Status == 1));
          o.set("canDefrag", TplData(f.Status == 1 && f.FragmentSize > 0));
        }));
  return d;
}

// The account action asked by "/init?type=1" or "type=2".
void accountAction(ravlo::HttpContext& ctx, const std::string& type, const std::optional<Session>& session) {
  // A change made with the session cookie must come from the console's own pages.
  if (session && !sameOrigin(ctx)) {
    // The answer is a bare 403, given before any form field is read, so nothing is changed.
    answerEmpty(ctx, 403);
    return;
  }
  // The default answer is a redirect, so an unknown type, or a delete asked without a session,
  // only goes back to the accounts page.
  AccountAnswer a = AccountAnswer::kRedirect;
  const std::string name = ctx.PostParamTrimSpace("adminName");
  if (type == "1") {
    a = putAccount(session, name, ctx.PostParamTrimSpace("adminPwd"), ctx.PostParamTrimSpace("adminType"));
  } else if (type == "2" && session) {
    a = delAccount(session, name);
  }
  switch (a) {
    case AccountAnswer::kRedirect:
      ctx.Redirect("/init");
      break;
    case AccountAnswer::kDenied:
      answerAlert(ctx, "Permission Denied");
      break;
    case AccountAnswer::kOnlyObservers:
      answerAlert(ctx, "failed,There cannot be only Observed users");
      break;
  }
}

}  // namespace

// Only a form with type 1 tries a login; any other request gets the login page. The guard's wait
// is checked before the id, because a refused attempt has no id and must be reported as "try
// later", not as a failed login.
void loginHandler(ravlo::HttpContext& ctx) {
  pageGuard(ctx, [&] {
    if (ctx.PostParamTrimSpace("type") != "1") {
      answerStaticPage(ctx, kLoginPage);
      return;
    }
    LoginOutcome in = login(ctx.PostParamTrimSpace("name"), ctx.PostParamTrimSpace("pwd"),
                            ctx.Request().RemoteAddr());
    if (in.wait.count() > 0) {
      answerTryLater(ctx, in.wait, "Login not checked: too many failed logins from this address, try again in " +
                                       std::to_string(in.wait.count()) + " seconds");
      return;
    }
    if (!in.id) {
      answerAlert(ctx, "Login Failed");
      return;
    }
    // The cookie is set before the redirect, so the request to "/" that follows carries the new
    // session.
    setSessionCookie(ctx, *in.id);
    ctx.Redirect("/");
  });
}

// Serves "/" and "/init". Without a session, the caller is sent to the login page only once an
// account exists. While none exists, anyone reaches this page and may create the first account.
void initHandler(ravlo::HttpContext& ctx) {
  pageGuard(ctx, [&] {
    std::optional<Session> session = sessionOf(ctx);
    if (!session && hasAccounts()) {
      ctx.Redirect("/login");
      return;
    }
    const std::string type = ctx.GetParam("type");
    // Without a "type" parameter the accounts page is shown; any type goes to accountAction.
    if (type.empty()) {
      answerPage(ctx, kAccountsPage, adminViewData(adminView(session)));
      return;
    }
    accountAction(ctx, type, session);
  });
}

// Only "en" and "zh" set the language cookie. Any other value changes nothing, and every request
// is redirected to "/". A failure inside is caught by util::Recover rather than pageGuard.
void langHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    const std::string lang = ctx.GetParamTrimSpace("lang");
    if (lang == "en" || lang == "zh") setLangCookie(ctx, lang);
    ctx.Redirect("/");
  });
}

void aboutHandler(ravlo::HttpContext& ctx) { answerStaticPage(ctx, kAboutPage); }

void cssHandler(ravlo::HttpContext& ctx) { answerStatic(ctx, asset("bootstrap.css"), "text/css; charset=utf-8"); }

void jsHandler(ravlo::HttpContext& ctx) {
  answerStatic(ctx, asset("bootstrap.min.js"), "text/javascript; charset=utf-8");
}

void readHandler(ravlo::HttpContext& ctx) {
  // A stored file shown inside the console's origin must not run script there.
  ctx.Writer().Header().set("Content-Security-Policy", "sandbox; frame-ancestors 'none'");
  ctx.Writer().Header().set("X-Content-Type-Options", "nosniff");
  std::string_view uri = ravlo::OriginFormTarget(ctx.Request());
  uri.remove_prefix(std::min<size_t>(2, uri.size()));  // "/r/docs/a.md?md2html" -> "/docs/a.md?md2html"
  // A target of "/r" or "/r/" leaves at most one character, and the answer is an empty 200.
  if (uri.size() <= 1) {
    answerEmpty(ctx, 200);
    return;
  }
  answerRead(ctx, uri);
}

void fileHtml(ravlo::HttpContext& ctx) {
  pageGuard(ctx, [&] {
    // A form with limit 0 asks for the largest storable size as JSON instead of the page.
    if (ctx.PostParam("limit") == "0") {
      answerJson(ctx, "{\"limit\":" + std::to_string(sys::DataMaxsize) + "}");
      return;
    }
    answerStaticPage(ctx, kFilesPage);
  });
}

void fragmentHtml(ravlo::HttpContext& ctx) {
  // The fragments listed are those of the files under DataDir + "/kivfile".
  pageGuard(ctx, [&] { answerPage(ctx, kFragmentPage, fragmentData(fragmentList(sys::DataDir + "/kivfile"))); });
}

void defragData(ravlo::HttpContext& ctx) {
  // When allowChange refuses, it has already answered in the defragmentation's shape.
  if (!allowChange(ctx, Refusal::kDefrag)) return;
  const std::string answer = defragNode(ctx.PostParamTrimSpace("node"));
  // An empty text from defragNode means success, answered as an empty 200.
  if (answer.empty()) {
    answerEmpty(ctx, 200);
  } else {
    answerJson(ctx, answer);
  }
}

// searchType 1 pages by page number, page size and the last id; searchType 2 lists from prevName.
// Any other type leaves the outcome empty, so the answer is an empty 200.
void fileDataHandler(ravlo::HttpContext& ctx) {
  const std::string type = ctx.PostParamTrimSpace("searchType");
  PageOutcome page;
  if (type == "1") {
    page = searchByPage(formInt(ctx.PostParamTrimSpace("pageNumber")), formInt(ctx.PostParamTrimSpace("pagecount")),
                        formInt(ctx.PostParamTrimSpace("lastId")));
  } else if (type == "2") {
    page = searchByPrev(ctx.PostParamTrimSpace("prevName"));
  }
  if (page.err) {
    // A store that could not list is a failure, never an empty list.
    answerJson(ctx, statusFalse(page.err->info), 500);
  } else if (page.value) {
    answerJson(ctx, filePageJson(*page.value));
  } else {
    answerEmpty(ctx, 200);
  }
}

void monitorHtml(ravlo::HttpContext& ctx) { answerStaticPage(ctx, kMonitorPage); }

}  // namespace ux

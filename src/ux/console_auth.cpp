// Who is asking: cookies, sessions, header credentials, cross-site checks, filters.
#include "ux/console_auth.h"

#include "keystore/keystore.h"
#include "pelkit/keystore/beans.h"
#include "pelkit/util/bytes.h"
#include "pelkit/util/crc.h"
#include "ravlo/origin.h"
#include "ux/account.h"
#include "ux/api_json.h"
#include "ux/console_http.h"

namespace ux {

namespace {

// The cookie names end in the decimal CRC32 of the key store's UUID, so key stores with different
// UUIDs use different cookie names.
std::string cookieSuffix() { return std::to_string(pelkit::util::CRC32(pelkit::util::Int64ToBytes(keystore::UUID))); }

ravlo::Cookie consoleCookie(const std::string& name, const std::string& value) {
  ravlo::Cookie c;
  c.Name = name;
  c.Value = value;
  c.Path.push_back('/');  // (assigning "/" trips a false -Wrestrict of g++ 12)
  c.MaxAge = kSessionLifetime.count();
  return c;
}

}  // namespace

// Built by append: g++ 12's release build warns (falsely) on "t" + text.
std::string getSessionid() {
  std::string name = "t";
  return name.append(cookieSuffix());
}

std::string getLangId() {
  std::string name = "l";
  return name.append(cookieSuffix());
}

// There is no session when the cookie is missing or empty, or when no account exists. A session
// left over after every account is deleted therefore counts for nothing.
std::optional<Session> sessionOf(ravlo::HttpContext& ctx) {
  auto id = ctx.GetCookie(getSessionid());
  if (id.err || id.value.empty() || !hasAccounts()) return std::nullopt;
  return sessionMap.Get(id.value);
}

bool isLogin(ravlo::HttpContext& ctx) { return sessionOf(ctx).has_value(); }

bool isAdmin(ravlo::HttpContext& ctx) {
  std::optional<Session> s = sessionOf(ctx);
  return s && s->type == pelkit::keystore::kAdministrator;
}

// True only for a cookie of exactly "en"; a missing cookie or "zh" gives false.
bool getLang(ravlo::HttpContext& ctx) {
  auto lang = ctx.GetCookie(getLangId());
  return !lang.err && lang.value == "en";
}

// Without a "username" header the result is empty and the login guard is not asked. With one, the
// stored digest is accepted as well as the password.
LoginCheck headerLogin(ravlo::HttpContext& ctx) {
  const std::string name(ctx.Request().HeaderValue("username"));
  if (name.empty()) return {};
  return guardedCheck(name, ctx.Request().HeaderValue("password"), /*acceptDigest=*/true,
                      ctx.Request().RemoteAddr(), "header credentials");
}

// Header credentials are checked before the cookie. They mark the caller as not byCookie, so
// allowChange does not check their origin.
std::optional<Caller> callerOf(ravlo::HttpContext& ctx) {
  if (auto user = headerLogin(ctx).user) return Caller{user->name, user->type, false};
  if (auto s = sessionOf(ctx)) return Caller{s->name, s->type, true};
  return std::nullopt;
}

bool sameOrigin(ravlo::HttpContext& ctx) {
  std::string_view from = ctx.Request().HeaderValue("Origin");
  // The Referer is used when there is no Origin header; when both are absent, IsOwnOrigin gets an
  // empty text.
  if (from.empty()) from = ctx.Request().HeaderValue("Referer");
  return ravlo::IsOwnOrigin(from, ctx.Request());
}

bool allowChange(ravlo::HttpContext& ctx, Refusal refusal) {
  std::optional<Caller> caller = callerOf(ctx);
  // Only a caller that came by cookie is checked for origin, since a browser sends the cookie by
  // itself but not the credential headers.
  if (caller && caller->byCookie && !sameOrigin(ctx)) {
    answerEmpty(ctx, 403);
    return false;
  }
  // Anyone who is not an administrator, or no caller at all, gets the refusal in the shape the
  // endpoint expects.
  if (caller && caller->type == pelkit::keystore::kAdministrator) return true;
  switch (refusal) {
    case Refusal::kJson:
      answerJson(ctx, apiFailure(sys::ERR_PERM));
      break;
    case Refusal::kDefrag:
      answerJson(ctx, statusFalse(sys::ERR_PERM->info));
      break;
    case Refusal::kAlertPage:
      answerAlert(ctx, "Permission Denied");
      break;
  }
  return false;
}

// The session cookie is HttpOnly and strictly SameSite. It is Secure only when the request came
// over TLS, so a console served on plain HTTP still keeps it.
void setSessionCookie(ravlo::HttpContext& ctx, const std::string& id) {
  ravlo::Cookie c = consoleCookie(getSessionid(), id);
  c.HttpOnly = true;
  c.SameSiteMode = ravlo::SameSite::kStrict;
  c.Secure = ctx.Request().IsTLS();
  ctx.SetCookie2(c);
}

void setLangCookie(ravlo::HttpContext& ctx, const std::string& lang) { ctx.SetCookie2(consoleCookie(getLangId(), lang)); }

std::shared_ptr<ravlo::Filter> loginFilter() {
  auto filter = ravlo::NewFilter();
  (void)filter->AddIntercept(".*?", [](ravlo::HttpContext& ctx) {
    denyFraming(ctx);
    if (!hasAccounts()) {
      ctx.Redirect("/init");
      return true;
    }
    if (!isLogin(ctx)) {
      ctx.Redirect("/login");
      return true;
    }
    return false;
  });
  (void)filter->AddIntercept("[^\\s]+", [](ravlo::HttpContext& ctx) {
    denyFraming(ctx);
    if (ctx.PostParamTrimSpace("atype").empty() || isAdmin(ctx)) return false;
    answerAlert(ctx, "Permission Denied");
    return true;
  });
  return filter;
}

std::shared_ptr<ravlo::Filter> authFilter() {
  auto filter = ravlo::NewFilter();
  (void)filter->AddIntercept(".*?", [](ravlo::HttpContext& ctx) {
    denyFraming(ctx);
    if (isLogin(ctx)) return false;
    LoginCheck c = headerLogin(ctx);
    if (c.user) return false;
    if (c.wait.count() > 0) {
      answerTryLater(ctx, c.wait);
    } else {
      (void)ctx.ResponseBytes(401, "");
    }
    return true;
  });
  return filter;
}

}  // namespace ux

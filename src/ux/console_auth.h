// Who is asking: the console's cookies, the session of a request, program
// credentials in the "username" and "password" headers, the cross-site check
// for changes made with the session cookie, and the console's two filters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ravlo/context.h"
#include "ravlo/filter.h"
#include "ux/account.h"
#include "ux/session.h"

namespace ux {

// The cookie names of this server instance: "t" and "l" followed by the decimal
// CRC-32 of the node id (8 bytes, big-endian).
std::string getSessionid();
std::string getLangId();

// The request's live session; none while the key store holds no account.
std::optional<Session> sessionOf(ravlo::HttpContext& ctx);
bool isLogin(ravlo::HttpContext& ctx);
// True when the request's session is an administrator's.
bool isAdmin(ravlo::HttpContext& ctx);
// True when the language cookie says "en".
bool getLang(ravlo::HttpContext& ctx);
// The "username" and "password" headers (the password, or its stored digest)
// checked through the login guard; no account when there is no user name.
LoginCheck headerLogin(ravlo::HttpContext& ctx);

// The account behind a request: the header credentials when they hold, else
// the session.
struct Caller {
  std::string name;
  int8_t type = 0;
  bool byCookie = false;  // authenticated by the session cookie
};
std::optional<Caller> callerOf(ravlo::HttpContext& ctx);

// True when the request's Origin (or, without one, its Referer, parsed as a
// URL) names the console itself: the host and port of the Host header it was
// sent with (never the host of an absolute-form target). The scheme is not
// compared, so the console works behind a proxy that ends TLS.
bool sameOrigin(ravlo::HttpContext& ctx);

// How a refused change is answered.
enum class Refusal {
  kJson,       // '{"status":false, "desc":"limited authority"}'
  kDefrag,     // '{"status":false,"desc":"limited authority"}'
  kAlertPage,  // the alert page "Permission Denied"
};
// For a request that changes state: true when an administrator asks it, by
// header credentials, or by the session cookie from the console's own pages.
// Otherwise answers the refusal (403 for a cross-site request) and gives false.
bool allowChange(ravlo::HttpContext& ctx, Refusal refusal);

// Sets the session cookie (HttpOnly, SameSite=Strict, Secure over TLS) and the
// language cookie, each for 86400 seconds on path "/".
void setSessionCookie(ravlo::HttpContext& ctx, const std::string& id);
void setLangCookie(ravlo::HttpContext& ctx, const std::string& lang);

// The console's guards, a new filter per route: loginFilter sends requests
// without a session to "/login" ("/init" while no account exists) and refuses
// an "atype" form value to non-administrators; authFilter lets a session or
// header credentials through and answers 401 otherwise (429 with Retry-After
// while the login guard refuses the credentials unchecked). Their answers
// cannot be framed.
std::shared_ptr<ravlo::Filter> loginFilter();
std::shared_ptr<ravlo::Filter> authFilter();

}  // namespace ux

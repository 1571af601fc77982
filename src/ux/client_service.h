// ux::clientService: the client file service, key 5 of the server registry. It
// serves stored files to browsers on one route, "/", of its own framework server:
// the request URI names the file and its query chooses a conversion (getdata.h).
// It listens on ":" + "listen" (off when not positive), with TLS when both
// "ssl_certificate" and "ssl_certificate_key" are set, and falls back to plain
// HTTP on the same address when the TLS start fails.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "ravlo/ravlo.h"
#include "sys/server.h"
#include "ux/getdata.h"

namespace ux {

class clientService final : public sys::Server {
 public:
  clientService();

  // Starts the service when sys::ClientPort > 0; returns once it is closed. A
  // start that fails while open prints "client start failed: <error>", closes
  // every service and ends the process with 1.
  thrift::Error Serve() override;
  // Closes the server (when the port is positive); the serving task then returns.
  thrift::Error Close() override;

  // Registers "/" and serves on `addr`: TLS first when both files are named,
  // then plain HTTP unless closed meanwhile.
  thrift::Error _serve(const std::string& addr, const std::string& certFile, const std::string& keyFile);

 private:
  std::atomic<bool> isClose{false};
  std::unique_ptr<ravlo::Ravlo> rvn;
};

// Answers the read of a request URI through getData: 404 with an empty body for
// an absent file (or a one-character URI), 500 for a failed read (a failure
// thrown inside it included), 503 with "Retry-After: 1" when the bytes are
// decoded or converted ones that the answer budgets (sys/answer_budget.h) have
// no room for now, for this client's address (nothing is decoded then), else 200 with the bytes, sent from the stored view without a
// copy. The Content-Type is the chosen one, or sniffedType's when none was
// chosen. "X-Content-Type-Options: nosniff" is the caller's: the client port
// presets it on every answer, the console's /r/ sets it itself. A HEAD request
// gets the same header without the body.
void answerRead(ravlo::HttpContext& ctx, std::string_view uri);

// The route "/": the request target as sent (still escaped; from its path on)
// through getData. A stored page is served as stored, in this port's own
// origin, so its scripts, its fetch() of other stored files, its fonts and
// its storage work. The console's session cookie is HttpOnly and SameSite,
// and every change and the monitor take only the console's own origin, so
// such a page can neither change nor read anything there.
void loadHandler(ravlo::HttpContext& ctx);

// Puts the client file service into the server registry under key 5. Called once
// from main, before start-up.
void RegisterClient();

}  // namespace ux

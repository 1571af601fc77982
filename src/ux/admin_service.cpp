// The admin console service: route table, listening and stopping.
#include "ux/admin_service.h"

#include "sys/conf.h"
#include "util/addr.h"
#include "util/recover.h"
#include "ux/account.h"
#include "ux/admin_handlers.h"
#include "ux/console_auth.h"
#include "ux/console_http.h"
#include "ux/export.h"
#include "ux/imgquery.h"
#include "ux/monitor_stream.h"
#include "ux/upload.h"
#include "ux/webstart.h"

namespace ux {

// A body limit set here holds for the routes registered after it. The larger limit is set only
// around "/append/", and the form limit is set again after it.
void addConsoleRoutes(ravlo::Ravlo& rv) {
  rv.SetMaxBytesReader(kFormBodyLimit);
  (void)rv.Handle("/login", unframed(loginHandler));
  (void)rv.Handle("/init", unframed(initHandler));
  (void)rv.Handle("/lang", unframed(langHandler));
  (void)rv.Handle("/", unframed(initHandler));
  (void)rv.Handle("/about", unframed(aboutHandler));
  (void)rv.Handle("/bootstrap.css", unframed(cssHandler));
  (void)rv.Handle("/bootstrap.min.js", unframed(jsHandler));
  (void)rv.HandleWithFilter("/r/", loginFilter(), unframed(readHandler));
  (void)rv.HandleWithFilter("/file", loginFilter(), unframed(fileHtml));
  (void)rv.HandleWithFilter("/fragment", loginFilter(), unframed(fragmentHtml));
  (void)rv.HandleWithFilter("/defrag", loginFilter(), unframed(defragData));
  (void)rv.HandleWithFilter("/filedata", loginFilter(), unframed(fileDataHandler));
  (void)rv.HandleWithFilter("/monitor", loginFilter(), unframed(monitorHtml));
  // The monitor's socket takes only the console's own origin. mntConfig runs when the socket
  // opens, and each incoming message is capped at kRequestMessageLimit bytes.
  ravlo::WebsocketConfig monitor;
  monitor.OwnOriginOnly = true;
  monitor.OnOpen = mntConfig;
  monitor.MaxPayloadBytes = kRequestMessageLimit;  // an interval in seconds
  rv.HandleWebSocketBindConfig("/monitorData", mntHandler, monitor);
  rv.SetMaxBytesReader(sys::DataMaxsize + kUploadFraming);  // read once the caller is known
  (void)rv.HandleWithFilter("/append/", authFilter(), unframed(appendHandler));
  rv.SetMaxBytesReader(kFormBodyLimit);
  (void)rv.HandleWithFilter("/delete/", authFilter(), unframed(deleteHandler));
  (void)rv.HandleWithFilter("/rename", loginFilter(), unframed(renameHandler));
  // The wire routes come last, under the form body limit.
  registerWireRoutes(rv);
}

adminService::adminService() : rvAdmin(ravlo::NewRavlo()) {}

// The codec, debug listener, signal events, first administrator and store are started before the
// address is read, so they run even when "webaddr" is empty; then Serve returns with no error and
// nothing listens. The parsed address is written back to sys::WebAddr.
thrift::Error adminService::Serve() {
  return util::Recover([&] {
    initImageCodec();
    startDebugListener();
    addSignalEvent();
    initAccount();
    initStore();
    const std::string addr(trimSpace(sys::WebAddr));
    if (addr.empty()) return thrift::Error();
    thrift::Result<std::string> parsed = util::ParseAddr(addr);
    if (parsed.err) return parsed.err;
    sys::WebAddr = parsed.value;
    return _serve(parsed.value, sys::Conf.Admin_Ssl_crt, sys::Conf.Admin_Ssl_crt_key);
  });
}

// The routes are registered at serve time, on the server made in the constructor.
thrift::Error adminService::_serve(const std::string& addr, const std::string& certFile, const std::string& keyFile) {
  addConsoleRoutes(*rvAdmin);
  return serveTlsThenPlain(*rvAdmin, isClose, {"webAdmin", "webAdmin start"}, addr, certFile, keyFile);
}

// With an empty address nothing was served, so nothing is closed. isClose is set before the server
// closes, so serveTlsThenPlain sees the close.
thrift::Error adminService::Close() {
  return util::Recover([&] {
    if (trimSpace(sys::WebAddr).empty()) return thrift::Error();
    isClose.store(true);
    return rvAdmin->Close();
  });
}

// The console is registry key 4.
void RegisterAdmin() { sys::Servers.Put(4, std::make_shared<adminService>()); }

}  // namespace ux

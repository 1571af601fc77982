// Start, stop and the one route of the client file service.
#include "ux/client_service.h"

#include "ravlo/origin.h"
#include "sys/conf.h"
#include "util/addr.h"
#include "util/recover.h"
#include "ux/answer_budget.h"
#include "ux/imgquery.h"
#include "ux/mime.h"
#include "ux/webstart.h"

namespace ux {

namespace http = boost::beast::http;

namespace {

void answerData(ravlo::ResponseWriter& w, FileData data) {
  http::fields& h = w.Header();
  if (data.err && data.err != sys::ERR_NOTEXIST) {
    w.WriteHeader(500);
    return;
  }
  if (data.err || data.bytes.empty()) {
    w.WriteHeader(404);
    return;
  }
  std::optional<pelkit::util::SharedBytes> held = answerBudget().Hold(std::move(data.bytes));
  if (!held) {  // the answers in flight hold all the memory they may
    h.set(http::field::retry_after, "1");
    w.WriteHeader(503);
    return;
  }
  if (data.contentType.empty()) {
    h.set(http::field::content_type, sniffedType(held->view()));
  } else {
    h.set(http::field::content_type, data.contentType);
  }
  w.WriteHeader(200);
  (void)w.Write(std::move(*held));
}

}  // namespace

void answerRead(ravlo::ResponseWriter& w, std::string_view uri) {
  // A failure inside the read is answered as a failure, never as "absent".
  answerData(w, util::Recover([&] { return getData(uri, w.ClientFd()); }, FileData{{}, {}, sys::ERR_UNDEFINED}));
}

void loadHandler(ravlo::HttpContext& ctx) {
  answerRead(ctx.Writer(), ravlo::OriginFormTarget(ctx.Request()));
}

clientService::clientService() : rvn(ravlo::NewRavlo()) {}

thrift::Error clientService::Serve() {
  // The transcoder serves the console's reads too, also while this service is off.
  initImageCodec();
  if (sys::ClientPort <= 0) return thrift::Error();
  std::string addr(":");
  addr.append(std::to_string(sys::ClientPort));
  return _serve(addr, sys::Conf.Ssl_crt, sys::Conf.Ssl_crt_key);
}

thrift::Error clientService::_serve(const std::string& addr, const std::string& certFile,
                                    const std::string& keyFile) {
  return util::Recover([&]() -> thrift::Error {
    auto parsed = util::ParseAddr(addr);
    if (parsed.err) return parsed.err;
    const std::string& address = parsed.value;
    rvn->SetMaxBytesReader(kFormBodyLimit);  // the route reads no body
    if (thrift::Error err = rvn->Handle("/", loadHandler)) return err;
    // Stored bytes are never to be sniffed into another type: no answer of this
    // port is, the server's own refusals included.
    rvn->SetNoSniff(true);
    return serveTlsThenPlain(*rvn, isClose, {"client", "client listen"}, address, certFile, keyFile);
  });
}

thrift::Error clientService::Close() {
  return util::Recover([&]() -> thrift::Error {
    if (sys::ClientPort <= 0) return thrift::Error();
    isClose.store(true);
    return rvn->Close();
  });
}

void RegisterClient() { sys::Servers.Put(5, std::make_shared<clientService>()); }

}  // namespace ux

// Start, stop and the one route of the client file service.
#include "ux/client_service.h"

#include "ravlo/origin.h"
#include "sys/answer_budget.h"
#include "sys/conf.h"
#include "util/addr.h"
#include "util/recover.h"
#include "ux/imgquery.h"
#include "ux/mime.h"
#include "ux/webstart.h"

namespace ux {

namespace http = boost::beast::http;

namespace {

// 503 with "Retry-After: 1": the answers in flight hold all they may now.
// The text names the bound that held.
void answerBusy(ravlo::ResponseWriter& w, std::string_view why) {
  w.Header().set(http::field::retry_after, "1");
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.WriteHeader(503);
  std::string text(why);
  text.append("; try again later\n");
  (void)w.Write(std::string_view(text));
}

void answerData(ravlo::ResponseWriter& w, const sys::DecodeTarget& to, FileData data) {
  http::fields& h = w.Header();
  if (to.refused) {
    answerBusy(w, to.why.empty() ? "the disk of answers in flight is used up" : to.why);
    return;
  }
  if (data.err && data.err != sys::ERR_NOTEXIST) {
    w.WriteHeader(500);
    return;
  }
  if (data.err || data.bytes.empty()) {
    w.WriteHeader(404);
    return;
  }
  std::optional<pelkit::util::SharedBytes> held =
      data.counted ? std::optional(std::move(data.bytes))
                   : sys::webAnswerMemory().Hold(to.address, std::move(data.bytes));
  if (!held) {
    answerBusy(w, "the memory of answers in flight is used up");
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

void answerRead(ravlo::HttpContext& ctx, std::string_view uri) {
  // The stored bytes are decoded only where the answer budgets have room for
  // them, shared by the client's address.
  sys::DecodeTarget to{std::string(ctx.Request().RemoteAddr()), &sys::webAnswerMemory(), &sys::answerDisk()};
  // A failure inside the read is answered as a failure, never as "absent".
  FileData data = util::Recover([&] { return getData(uri, &to, ctx.Writer().ClientFd()); }, FileData{{}, {}, sys::ERR_UNDEFINED});
  answerData(ctx.Writer(), to, std::move(data));
}

void loadHandler(ravlo::HttpContext& ctx) {
  answerRead(ctx, ravlo::OriginFormTarget(ctx.Request()));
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

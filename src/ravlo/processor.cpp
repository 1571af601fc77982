// Thrift calls over HTTP: the JSON protocol of the published library, and the
// runtime's binary and compact protocols.
#include "ravlo/processor.h"

#include <thrift/TProcessor.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include <cstring>

#include "quillo/logger/logger.h"
#include "ravlo/context.h"
#include "ravlo/request.h"
#include "tavrin/thrift/binary_protocol.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/processor.h"

namespace ravlo {

// The value is the HttpContext pointer set on the runtime's Context in processorHandler.
const char kHttpContextKey[] = "HttpContext";

namespace {

// Reads the request body and collects the answer, for the published library.
class BodyTransport final : public apache::thrift::transport::TVirtualTransport<BodyTransport> {
 public:
  explicit BodyTransport(std::string_view in) : in_(in) {}
  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len) {
    // Copies at most what is left of the body; pos_ never passes in_.size(), and 0 comes back at
    // the end rather than an exception.
    size_t n = std::min<size_t>(len, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<uint32_t>(n);
  }
  // The answer is only collected here and is written to the response after the processor returns.
  void write(const uint8_t* buf, uint32_t len) { out_.append(reinterpret_cast<const char*>(buf), len); }
  std::string& out() { return out_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

// The same for the runtime.
class RuntimeBodyTransport final : public thrift::TTransport {
 public:
  explicit RuntimeBodyTransport(std::string_view in) : in_(in) {}
  thrift::Error Close() override { return {}; }
  thrift::Error Flush(const thrift::Context&) override { return {}; }
  bool IsOpen() override { return true; }
  thrift::Error Open() override { return {}; }
  thrift::Error Read(char* buf, size_t len, size_t& n) override {
    n = std::min(len, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    // EndOfStream is reported only when nothing is left and more than 0 bytes were asked for. A
    // short read that still returns data gives no error.
    return n == 0 && len > 0 ? thrift::EndOfStream() : thrift::Error();
  }
  uint64_t RemainingBytes() override { return in_.size() - pos_; }
  thrift::Error Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  std::string& out() { return out_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

void Fail(const std::string& what) { logger::Error("processorHandler Error:", what); }

void Answer(ResponseWriter& w, const std::string& out) {
  // When the processor produced no bytes, no header or body is written, and the response stays as
  // the writer leaves it.
  if (out.empty()) return;
  w.Header().set(http::field::content_type, "application/x-thrift");
  w.Write(std::string_view(out));
}

}  // namespace

void processorHandler(ResponseWriter& w, Request& r, const std::shared_ptr<apache::thrift::TProcessor>& json,
                      const std::shared_ptr<thrift::TProcessor>& runtime, int8_t type) {
  // Simple JSON is refused with 501 before the body is read, since it cannot decode a call.
  if (type == kThriftSimpleJson) {
    Error(w, "the simple JSON protocol is write-only and cannot read a call", 501);
    return;
  }
  bool known = type == kThriftJson || type == kThriftBinary || type == kThriftCompact;
  // An unknown type, or a type whose processor pointer is null, gets 500. The JSON type needs
  // `json`, and the binary and compact types need `runtime`.
  if (!known || (type == kThriftJson && !json) || (type != kThriftJson && !runtime)) {
    Error(w, "no processor for this protocol type", 500);
    return;
  }
  // The body is capped at kMaxThriftBody. Exceeding the cap gives 413, and any other read failure
  // gives 400.
  r.LimitBody(kMaxThriftBody);
  auto [body, err] = r.ReadAll();
  if (err) {
    Fail(err.Text());
    Error(w, err.Text(), r.BodyTooLarge() ? 413 : 400);
    return;
  }
  // The context lives on the stack for this one call, and both protocol paths pass its address.
  HttpContext hctx(&w, &r);
  if (type == kThriftJson) {
    auto trans = std::make_shared<BodyTransport>(body);
    auto proto = std::make_shared<apache::thrift::protocol::TJSONProtocol>(trans);
    try {
      // Exceptions from the JSON processor are only logged, and whatever output it had already
      // written is still sent.
      json->process(proto, proto, &hctx);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    Answer(w, trans->out());
    return;
  }
  auto trans = std::make_shared<RuntimeBodyTransport>(body);
  auto cfg = std::make_shared<const thrift::TConfiguration>();
  std::unique_ptr<thrift::TProtocol> proto;
  if (type == kThriftBinary) {
    proto = thrift::NewTBinaryProtocolConf(trans, cfg);
  } else {
    proto = thrift::NewTCompactProtocolConf(trans, cfg);
  }
  thrift::Context ctx;
  ctx.SetValue(kHttpContextKey, &hctx);
  auto result = runtime->Process(ctx, *proto, *proto);
  // A processing error is logged, but any bytes already written to the transport are still
  // answered.
  if (result.err) Fail(result.err.Text());
  Answer(w, trans->out());
}

}  // namespace ravlo

// Test support: a small KivIface client over our own runtime (TCP, 8192-byte
// buffered transport, compact protocol), calling with the stub's records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "stub/iface_calls.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/socket.h"

namespace level1::testing {

// One connection per Client: the constructor opens it, and each call writes one message and then
// reads its reply on the same protocol object. Calls share that protocol and the sequence counter
// with no lock, so one Client serves one thread at a time.
class Client {
 public:
  // When the socket cannot be made, err_ holds why and nothing else is built; a failed Open is
  // also kept in err_. Callers check ConnectError before calling.
  explicit Client(const std::string& hostport) {
    auto sock = thrift::NewTSocketConf(hostport, std::make_shared<thrift::TConfiguration>());
    err_ = sock.err;
    if (err_) return;
    sock_ = sock.value;
    // Deadlines against a hung service only: each read or write (up to a
    // message of over 100 MiB to a sanitized service) gets what a slow, busy
    // machine needs.
    sock_->SetConnTimeout(std::chrono::seconds(60));
    // The connect deadline bounds opening; the socket deadline bounds each single read or write,
    // not the whole call.
    sock_->SetSocketTimeout(std::chrono::seconds(300));
    err_ = sock_->Open();
    // Writes gather in an 8192-byte buffer until Flush, so a call leaves as few socket writes as
    // possible.
    trans_ = std::make_shared<thrift::TBufferedTransport>(sock_, 8192);
    proto_ = thrift::NewTCompactProtocol(trans_);
  }

  const thrift::Error& ConnectError() const { return err_; }

  // Sends one call. An exception reply comes back as an application error.
  template <class Args, class Result>
  thrift::Error Call(std::string_view name, const Args& args, Result& result) {
    if (thrift::Error err = Send(name, args)) return err;
    return Receive(result);
  }

  template <class Args>
  thrift::Error Send(std::string_view name, const Args& args) {
    // The counter rises before writing, so the first call carries 1. Receive reads the reply's
    // number but does not compare it with seq_.
    ++seq_;
    if (thrift::Error err = proto_->WriteMessageBegin(ctx_, name, thrift::TMessageType::CALL, seq_)) return err;
    if (thrift::Error err = args.Write(ctx_, *proto_)) return err;
    if (thrift::Error err = proto_->WriteMessageEnd(ctx_)) return err;
    // Without the Flush a small call would stay in the buffer and the service would never answer
    // it.
    return proto_->Flush(ctx_);
  }

  template <class Result>
  thrift::Error Receive(Result& result) {
    std::string name;
    thrift::TMessageType type;
    int32_t seq = 0;
    if (thrift::Error err = proto_->ReadMessageBegin(ctx_, name, type, seq)) return err;
    // An exception reply carries an application exception in place of the result, so `result` is
    // left untouched. The end of that message is read with its error ignored, because the
    // exception is what the caller gets.
    if (type == thrift::TMessageType::EXCEPTION) {
      thrift::TApplicationException x;
      if (thrift::Error err = x.Read(ctx_, *proto_)) return err;
      (void)proto_->ReadMessageEnd(ctx_);
      last_exception_name_ = name;
      return x.ToError();
    }
    // A normal reply: the result record's fields are read, then the message end.
    if (thrift::Error err = result.Read(ctx_, *proto_)) return err;
    return proto_->ReadMessageEnd(ctx_);
  }

  // Convenience calls. Each answers the result record, or sets `err`.
  stub::KivIfacePingResult Ping(thrift::Error& err) {
    stub::KivIfacePingResult r;
    err = Call("Ping", stub::KivIfacePingArgs(), r);
    return r;
  }
  // Auth sends its credentials inside the optional `wa` record, which emplace sets so that it is
  // written.
  stub::KivIfaceAuthResult Auth(const std::string& name, const std::string& pwd, thrift::Error& err) {
    stub::KivIfaceAuthArgs a;
    a.wa.emplace();
    a.wa->name = name;
    a.wa->pwd = pwd;
    stub::KivIfaceAuthResult r;
    err = Call("Auth", a, r);
    return r;
  }
  // `compress` stays unset by default, so that field is left out of the call; `data` is taken by
  // value and moved into the record's binary.
  stub::KivIfaceAppendResult Append(const std::string& path, std::string data, thrift::Error& err,
                                    std::optional<int8_t> compress = std::nullopt) {
    stub::KivIfaceAppendArgs a;
    a.file.emplace();
    a.file->name = path;
    a.file->data = stub::Binary(std::move(data));
    a.file->compress = compress;
    stub::KivIfaceAppendResult r;
    err = Call("Append", a, r);
    return r;
  }
  stub::KivIfaceGetResult Get(const std::string& path, thrift::Error& err) {
    stub::KivIfaceGetArgs a;
    a.path = path;
    stub::KivIfaceGetResult r;
    err = Call("Get", a, r);
    return r;
  }
  stub::KivIfaceDeleteResult Delete(const std::string& path, thrift::Error& err) {
    stub::KivIfaceDeleteArgs a;
    a.path = path;
    stub::KivIfaceDeleteResult r;
    err = Call("Delete", a, r);
    return r;
  }
  stub::KivIfaceRenameResult Rename(const std::string& path, const std::string& newpath, thrift::Error& err) {
    stub::KivIfaceRenameArgs a;
    a.path = path;
    a.newpath = newpath;
    stub::KivIfaceRenameResult r;
    err = Call("Rename", a, r);
    return r;
  }

 private:
  // One context passed to every protocol read and write of this connection.
  thrift::Context ctx_;
  thrift::Error err_;
  std::shared_ptr<thrift::TSocket> sock_;
  std::shared_ptr<thrift::TBufferedTransport> trans_;
  std::unique_ptr<thrift::TCompactProtocol> proto_;
  int32_t seq_ = 0;
  std::string last_exception_name_;
};

}  // namespace level1::testing

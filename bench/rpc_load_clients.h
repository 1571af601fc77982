// Load tool clients: one blocking connection per worker thread, to kiv through
// a stock Thrift C++ client (generated from the RPC interface; buffered
// transport and compact protocol, as a program would use it) or to Redis in its
// own protocol. Neither polls before a send or a receive: each request is one
// send and, for the answer, blocking receives.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "KivIface.h"

namespace rpcload {

// A connection of one worker: a write (append / SET), a read checked against
// the bytes expected (get / GET) and a no-op round trip (ping / PING).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool ok() const = 0;
  virtual bool write(const std::string& key, const std::string& value) = 0;
  virtual bool read(const std::string& key, const std::string& expect) = 0;
  virtual bool ping() = 0;
};

class KivConn : public Conn {
 public:
  KivConn(int port, const std::string& user, const std::string& pwd) {
    using namespace apache::thrift;
    try {
      auto sock = std::make_shared<transport::TSocket>("127.0.0.1", port);
      auto trans = std::make_shared<transport::TBufferedTransport>(sock, 8192, 8192);
      client_ = std::make_unique<KivIfaceClient>(std::make_shared<protocol::TCompactProtocolT<transport::TBufferedTransport>>(trans));
      trans->open();
      KivAuth wa;
      wa.__set_name(user);
      wa.__set_pwd(pwd);
      KivAck ack;
      client_->Auth(ack, wa);
      ok_ = ack.ok;
    } catch (const std::exception&) {
      ok_ = false;
    }
  }
  bool ok() const override { return ok_; }
  bool write(const std::string& key, const std::string& value) override {
    file_.name = key;
    file_.data = value;
    try {
      KivAck ack;
      client_->Append(ack, file_);
      return ack.ok;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool read(const std::string& key, const std::string& expect) override {
    try {
      client_->Get(data_, key);
      return data_.__isset.data && data_.data == expect;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool ping() override {
    try {
      return client_->Ping() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::unique_ptr<KivIfaceClient> client_;
  KivFile file_;
  KivData data_;
  bool ok_ = false;
};

class RedisConn : public Conn {
 public:
  explicit RedisConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RedisConn() override { close(fd_); }
  bool ok() const override { return ok_; }

  bool write(const std::string& key, const std::string& value) override {
    out_ = "*3\r\n$3\r\nSET\r\n";
    bulk(key);
    bulk(value);
    return send() && line() == "+OK";
  }
  bool read(const std::string& key, const std::string& expect) override {
    out_ = "*2\r\n$3\r\nGET\r\n";
    bulk(key);
    if (!send()) return false;
    std::string_view head = line();
    if (head.size() < 2 || head[0] != '$') return false;
    size_t n = std::strtoull(std::string(head.substr(1)).c_str(), nullptr, 10);
    std::string_view body = take(n + 2);
    return body.size() == n + 2 && body.substr(0, n) == expect;
  }
  bool ping() override {
    out_ = "*1\r\n$4\r\nPING\r\n";
    return send() && line() == "+PONG";
  }

 private:
  void bulk(const std::string& s) {
    out_ += '$';
    out_ += std::to_string(s.size());
    out_ += "\r\n";
    out_ += s;
    out_ += "\r\n";
  }
  bool send() {
    for (size_t sent = 0; sent < out_.size();) {
      ssize_t w = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }
  // Receives until the buffer holds `n` bytes from the read position.
  bool fill(size_t n) {
    if (at_ > 0 && at_ == have_) at_ = have_ = 0;
    if (at_ + n > sizeof buf_) {
      std::memmove(buf_, buf_ + at_, have_ - at_);
      have_ -= at_;
      at_ = 0;
    }
    while (have_ - at_ < n) {
      ssize_t r = ::recv(fd_, buf_ + have_, sizeof buf_ - have_, 0);
      if (r <= 0) return false;
      have_ += static_cast<size_t>(r);
    }
    return true;
  }
  // One reply line without its CRLF; empty on failure.
  std::string_view line() {
    for (;;) {
      std::string_view in(buf_ + at_, have_ - at_);
      size_t crlf = in.find("\r\n");
      if (crlf != std::string_view::npos) {
        at_ += crlf + 2;
        return in.substr(0, crlf);
      }
      if (!fill(in.size() + 1)) return {};
    }
  }
  std::string_view take(size_t n) {
    if (n > sizeof buf_ || !fill(n)) return {};
    std::string_view out(buf_ + at_, n);
    at_ += n;
    return out;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string out_;
  char buf_[16384];
  size_t at_ = 0, have_ = 0;
};

}  // namespace rpcload

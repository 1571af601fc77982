// TBufferedTransport: buffered reading and writing over one transport.
#include "tavrin/thrift/buffered_transport.h"

#include <algorithm>
#include <cstring>

namespace thrift {

TBufferedTransport::TBufferedTransport(std::shared_ptr<TTransport> trans, int buffer_size)
    : trans_(std::move(trans)),
      rbuf_(static_cast<size_t>(std::max(buffer_size, 16)), '\0'),
      wcap_(buffer_size > 0 ? static_cast<size_t>(buffer_size) : 4096) {
  wbuf_.reserve(wcap_);
}

Error TBufferedTransport::Fill() {
  size_t n = 0;
  Error err = trans_->Read(rbuf_.data(), rbuf_.size(), n);
  rpos_ = 0;
  rend_ = n;
  return err;
}

Error TBufferedTransport::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  if (len == 0) return Error();
  if (Buffered() == 0) {
    if (len >= rbuf_.size()) {
      // Large read with an empty buffer: straight into the caller's memory.
      Error err = trans_->Read(buf, len, n);
      if (err) ResetReader();
      return err;
    }
    Error err = Fill();
    if (Buffered() == 0) {
      ResetReader();
      return err;
    }
    // Bytes came together with a failure: hand them out now; the failure will
    // come again on the next read.
  }
  n = std::min(len, Buffered());
  std::memcpy(buf, rbuf_.data() + rpos_, n);
  rpos_ += n;
  return Error();
}

Error TBufferedTransport::ReadByte(uint8_t& byte) {
  byte = 0;
  int idle = 0;
  while (Buffered() == 0) {
    Error err = Fill();
    if (Buffered() != 0) break;
    if (err) {
      ResetReader();
      return err;
    }
    if (++idle == 100) return Error("multiple Read calls return no data or error");
  }
  byte = static_cast<uint8_t>(rbuf_[rpos_++]);
  return Error();
}

Error TBufferedTransport::WriteBuffered() {
  if (wbuf_.empty()) return Error();
  Error err = trans_->Write(wbuf_);
  wbuf_.clear();
  return err;
}

Error TBufferedTransport::Write(std::string_view bytes) {
  while (bytes.size() > wcap_ - wbuf_.size()) {
    if (wbuf_.empty()) {
      // Large write, empty buffer: no copy.
      Error err = trans_->Write(bytes);
      if (err) ResetWriter();
      return err;
    }
    size_t room = wcap_ - wbuf_.size();
    wbuf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (Error err = WriteBuffered()) {
      ResetWriter();
      return err;
    }
  }
  wbuf_.append(bytes);
  return Error();
}

Error TBufferedTransport::WriteByte(uint8_t byte) {
  if (wbuf_.size() == wcap_) {
    if (Error err = WriteBuffered()) {
      ResetWriter();
      return err;
    }
  }
  wbuf_.push_back(static_cast<char>(byte));
  return Error();
}

Error TBufferedTransport::Flush(const Context& ctx) {
  if (Error err = WriteBuffered()) {
    ResetWriter();
    return err;
  }
  return trans_->Flush(ctx);
}

}  // namespace thrift

// The message buffering, transport plumbing and configuration of the codecs.
#include "tavrin/thrift/codec_base.h"

namespace thrift::detail {

namespace {
// A message buffer that grew past this is released after its flush instead of
// being kept for the next message.
constexpr size_t kKeepCapacity = 256 * 1024;
}  // namespace

CodecBase::CodecBase(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg)
    : trans_(nullptr),
      max_message_size_(ConfOrDefault(cfg).GetMaxMessageSize()),
      orig_(std::move(trans)),
      sink_(nullptr),
      cfg_(std::move(cfg)) {
  PropagateTConfiguration(orig_.get(), cfg_);
  if (auto* rich = dynamic_cast<TRichTransport*>(orig_.get())) {
    trans_ = rich;
  } else {
    adapter_ = NewTRichTransport(orig_);
    trans_ = adapter_.get();
  }
  if (auto* mem = dynamic_cast<TMemoryBuffer*>(orig_.get())) {
    sink_ = mem;
  } else {
    own_ = std::make_unique<TMemoryBuffer>();
    sink_ = own_.get();
  }
}

void CodecBase::SetTConfiguration(TConfigurationPtr cfg) {
  if (adapter_) PropagateTConfiguration(adapter_.get(), cfg);
  PropagateTConfiguration(orig_.get(), cfg);
  max_message_size_ = ConfOrDefault(cfg).GetMaxMessageSize();
  cfg_ = std::move(cfg);
}

Error CodecBase::Flush(const Context& ctx) {
  if (own_) {
    // After a failed write through, the rest of the message is not sent.
    Error err = std::move(failed_);
    failed_ = Error();
    if (!err && own_->Len() != 0) err = trans_->Write(own_->Bytes());
    if (own_->Cap() > kKeepCapacity) {
      own_ = std::make_unique<TMemoryBuffer>();
      sink_ = own_.get();
    } else {
      own_->Reset();
    }
    if (err) return NewTProtocolException(std::move(err));
  }
  return NewTProtocolException(trans_->Flush(ctx));
}

Error CodecBase::writeThrough(std::string_view text) {
  Error err;
  if (own_->Len() != 0) err = trans_->Write(own_->Bytes());
  own_->Reset();
  if (!err) err = trans_->Write(text);
  if (err && !failed_) failed_ = err;
  return NewTProtocolException(std::move(err));
}

Error CodecBase::readAll(const Context& ctx, char* buf, size_t len) {
  const bool deadline = ctx.Deadline().has_value();
  for (;;) {
    size_t n = 0;
    Error err = readStream(*trans_, buf, len, n);
    if (deadline && n == 0 && isTimeoutError(err) && !ctx.Err()) continue;
    return NewTProtocolException(std::move(err));
  }
}

Error CodecBase::readBody(int32_t size, std::string& out) {
  return NewTProtocolException(safeReadBytes(size, *trans_, out));
}

}  // namespace thrift::detail

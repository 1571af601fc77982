// The transport adapter and the read-exactly helper.
#include "tavrin/thrift/transport.h"

namespace thrift {

Error RichTransport::ReadByte(uint8_t& byte) {
  char c = 0;
  size_t n = 0;
  Error err = trans_->Read(&c, 1, n);
  byte = n == 1 ? static_cast<uint8_t>(c) : 0;
  if (n == 1 && IsEndOfStream(err) && !err.IsTException()) return Error();
  return err;
}

Error NoProgressError() { return Error("multiple Read calls return no data or error"); }

Error readStream(TTransport& reader, char* buf, size_t len, size_t& n) {
  n = 0;
  int idle = 0;  // reads in a row that brought neither bytes nor an error
  while (n < len) {
    size_t got = 0;
    Error err = reader.Read(buf + n, len - n, got);
    n += got;
    if (err) return err;
    if (got != 0) {
      idle = 0;
    } else if (++idle == kMaxEmptyReads) {
      return NoProgressError();
    }
  }
  return Error();
}

}  // namespace thrift

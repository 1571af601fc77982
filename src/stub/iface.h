// stub::KivIface: the operations of the RPC interface "KivIface", which the RPC
// service implements and the dispatcher calls. Each takes the call's context
// first and returns its result with an error; an absent record answers a reply
// whose result is empty. Calls arrive concurrently from many connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stub/iface_records.h"

namespace stub {

using AckResult = thrift::Result<std::optional<KivAck>>;
using DataResult = thrift::Result<std::optional<KivData>>;

class KivIface {
 public:
  virtual ~KivIface() = default;
  // `file` is null when the call carries no file record.
  virtual AckResult Append(const thrift::Context& ctx, const KivFile* file) = 0;
  // `wa` is null when the call carries no credentials record.
  virtual AckResult Auth(const thrift::Context& ctx, const KivAuth* wa) = 0;
  virtual AckResult Delete(const thrift::Context& ctx, const std::string& path) = 0;
  virtual DataResult Get(const thrift::Context& ctx, const std::string& path) = 0;
  virtual thrift::Result<int8_t> Ping(const thrift::Context& ctx) = 0;
  virtual AckResult Rename(const thrift::Context& ctx, const std::string& path,
                           const std::string& newpath) = 0;
};

}  // namespace stub

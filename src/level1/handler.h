// level1::processhandle: the handlers of "KivIface", one object shared by every
// connection. Files are reached only through the storage hook slots. A call of
// Append, Delete, Get or Rename on a connection that has not authenticated closes
// it. An account change reaches connections authenticated before at their next
// call: a deleted or re-passworded account's connection is closed like one
// that never authenticated, a changed type gives the new type's rights. Append, Delete and Rename of an account that is not an administrator
// answer 4105 and change nothing. Business failures travel in KivAck.error; a
// handler that fails inside answers 5101 (never ok).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelkit/keystore/beans.h"
#include "stub/iface.h"

namespace level1 {

class processhandle final : public stub::KivIface {
 public:
  stub::AckResult Append(const thrift::Context& ctx, const stub::KivFile* file) override;
  stub::AckResult Auth(const thrift::Context& ctx, const stub::KivAuth* wa) override;
  stub::AckResult Delete(const thrift::Context& ctx, const std::string& path) override;
  stub::DataResult Get(const thrift::Context& ctx, const std::string& path) override;
  thrift::Result<int8_t> Ping(const thrift::Context& ctx) override;
  stub::AckResult Rename(const thrift::Context& ctx, const std::string& path,
                         const std::string& newpath) override;
};

// The account when `pwd` is its password (the stored digest is compared with
// the password's MD5 ignoring letter case, in constant time).
std::optional<pelkit::keystore::UserBean> authenticate(const std::string& name, const std::string& pwd);
// True when `pwd` is the password of the account `name`.
bool auth(const std::string& name, const std::string& pwd);

// Letter-case-blind comparison of two digests whose time depends only on their
// lengths.
bool sameDigest(std::string_view a, std::string_view b) noexcept;

}  // namespace level1

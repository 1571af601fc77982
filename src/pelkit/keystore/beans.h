// The key store's records: one account (UserBean) and the whole store (KeyBean),
// Thrift structs in the compact encoding of the key store file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tavrin/thrift/processor.h"

namespace pelkit::keystore {

// Account kinds.
inline constexpr int8_t kAdministrator = 1;
inline constexpr int8_t kObserver = 2;

// One account: its name, the upper-case hex MD5 of its password and its kind.
class UserBean final : public thrift::TStruct {
 public:
  std::string name;  // 1, required
  std::string pwd;   // 2, required
  int8_t type = 0;   // 3, required

  const std::string& GetName() const noexcept { return name; }
  const std::string& GetPwd() const noexcept { return pwd; }
  int8_t GetType() const noexcept { return type; }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  bool Equals(const UserBean* other) const noexcept;
  // The digest is never rendered.
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

using UserMap = std::map<std::string, UserBean>;
using TextMap = std::map<std::string, std::string>;

// The whole content of the key store file. A map is written only when present.
class KeyBean final : public thrift::TStruct {
 public:
  std::optional<UserMap> admin;   // 1: administrator accounts by name
  std::optional<UserMap> client;  // 2: kept and written back
  std::optional<UserMap> mq;      // 3: kept and written back
  std::optional<TextMap> other;   // 4: named texts ("KIVUUID", "webaddr")

  // A bean whose four maps are present and empty.
  static KeyBean Empty();

  // An absent map reads as an empty one.
  const UserMap& GetAdmin() const noexcept;
  const UserMap& GetClient() const noexcept;
  const UserMap& GetMq() const noexcept;
  const TextMap& GetOther() const noexcept;
  bool IsSetAdmin() const noexcept { return admin.has_value(); }
  bool IsSetClient() const noexcept { return client.has_value(); }
  bool IsSetMq() const noexcept { return mq.has_value(); }
  bool IsSetOther() const noexcept { return other.has_value(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  bool Equals(const KeyBean* other) const noexcept;
  // Account names and text keys only; no digest and no text value.
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

}  // namespace pelkit::keystore

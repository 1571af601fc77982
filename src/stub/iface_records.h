// The records of the RPC interface "KivIface": KivError, KivAck, KivAuth, KivData
// and KivFile, each reading and writing itself through a thrift::TProtocol.
// Optional scalars carry presence; a binary field may be null; a nested record
// is absent or present. Unknown fields are skipped on reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/thrift/processor.h"

namespace stub {

// A binary field that may be null. Its bytes are either owned or borrowed from
// memory whose owner the field keeps alive (a stored file's view), so that a
// reply can be written straight from the stored bytes.
class Binary {
 public:
  Binary() = default;  // null
  explicit Binary(std::string bytes) : kind_(kOwned), own_(std::move(bytes)) {}
  // Borrows `bytes`, which `owner` keeps alive.
  static Binary Shared(std::shared_ptr<const void> owner, std::string_view bytes);

  bool IsNull() const noexcept { return kind_ == kNull; }
  // The bytes; empty for null.
  std::string_view View() const noexcept { return kind_ == kShared ? view_ : std::string_view(own_); }
  size_t size() const noexcept { return View().size(); }
  // Makes the field owned and not null and returns its buffer to be filled.
  std::string& Buffer();
  void SetNull() noexcept;

  // Byte-wise; a null and an empty field are equal.
  bool operator==(const Binary& other) const noexcept { return View() == other.View(); }

 private:
  enum Kind : uint8_t { kNull, kOwned, kShared };
  Kind kind_ = kNull;
  std::string own_;
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// An error-table value as the RPC sees it.
class KivError final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivError";

  std::optional<int32_t> code;     // 1
  std::optional<std::string> info; // 2

  int32_t GetCode() const noexcept { return code.value_or(0); }
  const std::string& GetInfo() const noexcept;
  bool IsSetCode() const noexcept { return code.has_value(); }
  bool IsSetInfo() const noexcept { return info.has_value(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  static thrift::Error WriteNull(const thrift::Context& ctx, thrift::TProtocol& out);
  bool Equals(const KivError* other) const noexcept;
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

// The outcome of a call: ok, and why not.
class KivAck final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivAck";

  bool ok = false;                 // 1, required
  std::optional<KivError> error;   // 2

  bool GetOk() const noexcept { return ok; }
  // The error record, or null.
  const KivError* GetError() const noexcept { return error ? &*error : nullptr; }
  bool IsSetError() const noexcept { return error.has_value(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  static thrift::Error WriteNull(const thrift::Context& ctx, thrift::TProtocol& out);
  bool Equals(const KivAck* other) const noexcept;
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

// Credentials: an account name and a password in clear text.
class KivAuth final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivAuth";

  std::optional<std::string> name;  // 1
  std::optional<std::string> pwd;   // 2

  const std::string& GetName() const noexcept;
  const std::string& GetPwd() const noexcept;
  bool IsSetName() const noexcept { return name.has_value(); }
  bool IsSetPwd() const noexcept { return pwd.has_value(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  static thrift::Error WriteNull(const thrift::Context& ctx, thrift::TProtocol& out);
  bool Equals(const KivAuth* other) const noexcept;
  // The password is never rendered, only whether it is set.
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

// The content of a read.
class KivData final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivData";

  Binary data;  // 1

  std::string_view GetData() const noexcept { return data.View(); }
  bool IsSetData() const noexcept { return !data.IsNull(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  static thrift::Error WriteNull(const thrift::Context& ctx, thrift::TProtocol& out);
  bool Equals(const KivData* other) const noexcept;
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

// A file to store: its content, its path and the compression wished for.
class KivFile final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivFile";

  Binary data;                     // 1, required
  std::string name;                // 2, required
  std::optional<int8_t> compress;  // 3

  std::string_view GetData() const noexcept { return data.View(); }
  const std::string& GetName() const noexcept { return name; }
  int8_t GetCompress() const noexcept { return compress.value_or(0); }
  bool IsSetCompress() const noexcept { return compress.has_value(); }

  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
  static thrift::Error WriteNull(const thrift::Context& ctx, thrift::TProtocol& out);
  bool Equals(const KivFile* other) const noexcept;
  std::string String() const;
  thrift::Error Validate() const { return {}; }
};

}  // namespace stub

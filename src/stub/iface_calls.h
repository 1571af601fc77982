// The argument and result records of the six calls of "KivIface" ("Append_args",
// "Append_result", ...). Argument fields are never required: what a call does not
// carry stays at its default (empty path, absent record). A result's field 0
// "success" is written only when set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stub/iface_records.h"

namespace stub {

// Append_args: field 1 "file" holds a nested KivFile, which stays absent when the call carries
// none.
class KivIfaceAppendArgs final : public thrift::TStruct {
 public:
  // The type text passed to ReadStruct and StructWriter, so this record's read and write failures
  // start with it.
  static constexpr std::string_view kTypeText = "*stub.KivIfaceAppendArgs";
  std::optional<KivFile> file;  // 1

  // Gives a pointer into the optional, which stays valid only while this record lives and `file`
  // stays set. It is null when absent, the form KivIface::Append takes.
  const KivFile* GetFile() const noexcept { return file ? &*file : nullptr; }
  bool IsSetFile() const noexcept { return file.has_value(); }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

// Auth_args: field 1 "wa" holds a nested KivAuth, absent when the call carries none.
class KivIfaceAuthArgs final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivIfaceAuthArgs";
  std::optional<KivAuth> wa;  // 1

  // Gives null when absent, matching the null that KivIface::Auth accepts.
  const KivAuth* GetWa() const noexcept { return wa ? &*wa : nullptr; }
  bool IsSetWa() const noexcept { return wa.has_value(); }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

namespace detail {

// A call whose one argument is a path: "Delete" and "Get".
template <class Names>
class PathArgs final : public thrift::TStruct {
 public:
  // Comes from Names, so each use of the template has its own text, e.g.
  // "*stub.KivIfaceDeleteArgs".
  static constexpr std::string_view kTypeText = Names::kTypeText;
  // Stays empty unless the call carries a string in field 1.
  std::string path;  // 1

  const std::string& GetPath() const noexcept { return path; }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

// The result of a call that answers a record.
template <class R, class Names>
class RecordResult final : public thrift::TStruct {
 public:
  // For Get_result this is "*stub.KivIfaceGetResult".
  static constexpr std::string_view kTypeText = Names::kTypeText;
  // Field id 0; absent when the reply carries no record, which KivIface answers as an empty
  // result.
  std::optional<R> success;  // 0

  // Gives null when success is absent; otherwise a pointer valid only while this record lives.
  const R* GetSuccess() const noexcept { return success ? &*success : nullptr; }
  bool IsSetSuccess() const noexcept { return success.has_value(); }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

// Stringizes Type and joins it to the literal prefix. KIV_CALL_NAMES(DeleteArgs, "Delete_args")
// defines DeleteArgsNames with kTypeText "*stub.KivIfaceDeleteArgs" and kStructName "Delete_args".
#define KIV_CALL_NAMES(Type, Struct)                                       \
  struct Type##Names {                                                     \
    static constexpr std::string_view kTypeText = "*stub.KivIface" #Type; \
    static constexpr std::string_view kStructName = Struct;                \
  };
// There are two argument name sets and five result name sets; the #undef keeps the macro from
// leaking out of this header.
KIV_CALL_NAMES(DeleteArgs, "Delete_args")
KIV_CALL_NAMES(GetArgs, "Get_args")
KIV_CALL_NAMES(AppendResult, "Append_result")
KIV_CALL_NAMES(DeleteResult, "Delete_result")
KIV_CALL_NAMES(RenameResult, "Rename_result")
KIV_CALL_NAMES(AuthResult, "Auth_result")
KIV_CALL_NAMES(GetResult, "Get_result")
#undef KIV_CALL_NAMES

}  // namespace detail

using KivIfaceDeleteArgs = detail::PathArgs<detail::DeleteArgsNames>;
using KivIfaceGetArgs = detail::PathArgs<detail::GetArgsNames>;

// Rename_args: path is field 1 and newpath is field 2; either stays empty when not carried.
class KivIfaceRenameArgs final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivIfaceRenameArgs";
  std::string path;     // 1
  std::string newpath;  // 2

  const std::string& GetPath() const noexcept { return path; }
  // Returns newpath; the trailing underscore is part of the name callers use.
  const std::string& GetNewpath_() const noexcept { return newpath; }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

// Ping_args carries no fields; Write sends an empty struct.
class KivIfacePingArgs final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivIfacePingArgs";
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

using KivIfaceAppendResult = detail::RecordResult<KivAck, detail::AppendResultNames>;
using KivIfaceDeleteResult = detail::RecordResult<KivAck, detail::DeleteResultNames>;
using KivIfaceRenameResult = detail::RecordResult<KivAck, detail::RenameResultNames>;
using KivIfaceAuthResult = detail::RecordResult<KivAck, detail::AuthResultNames>;
using KivIfaceGetResult = detail::RecordResult<KivData, detail::GetResultNames>;

// Ping_result: field 0 is one byte.
class KivIfacePingResult final : public thrift::TStruct {
 public:
  static constexpr std::string_view kTypeText = "*stub.KivIfacePingResult";
  // The optional tells an absent answer apart from a byte of 0.
  std::optional<int8_t> success;  // 0

  // Gives 0 both for an absent answer and for a real 0; only IsSetSuccess tells them apart.
  int8_t GetSuccess() const noexcept { return success.value_or(0); }
  bool IsSetSuccess() const noexcept { return success.has_value(); }
  thrift::Error Read(const thrift::Context& ctx, thrift::TProtocol& in) override;
  thrift::Error Write(const thrift::Context& ctx, thrift::TProtocol& out) const override;
};

// Keeps each file that includes this header from making its own copy; iface_calls.cpp provides the
// one definition of each.
extern template class detail::PathArgs<detail::DeleteArgsNames>;
extern template class detail::PathArgs<detail::GetArgsNames>;
extern template class detail::RecordResult<KivAck, detail::AppendResultNames>;
extern template class detail::RecordResult<KivAck, detail::DeleteResultNames>;
extern template class detail::RecordResult<KivAck, detail::RenameResultNames>;
extern template class detail::RecordResult<KivAck, detail::AuthResultNames>;
extern template class detail::RecordResult<KivData, detail::GetResultNames>;

}  // namespace stub

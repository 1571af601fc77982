// Reading, writing, comparing and rendering the RPC interface records.
#include "stub/iface_records.h"

#include "stub/codec.h"

namespace stub {

using detail::FieldValueError;
using detail::ReadNested;
using detail::ReadStruct;
using detail::RequiredFieldMissing;
using detail::StructWriter;
using thrift::Context;
using thrift::Error;
using thrift::TProtocol;
using thrift::TType;

namespace {

// Getters return a const reference, so an unset field needs an empty string with static storage
// rather than a temporary; it is built once on first use and shared.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Two optionals match when both are empty, or when both are set with equal values; one set and one
// empty never match.
template <class T>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Works like SameOptional, but nested records are compared with their own Equals, which takes a
// pointer.
template <class R>
bool SameRecord(const std::optional<R>& a, const std::optional<R>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->Equals(&*b);
}

// Unset renders as "<nil>". Strings go out as they are and numbers go through std::to_string. An
// int8_t is promoted to int there, so a compress of 3 renders "3" and not a control character.
template <class T>
std::string Render(const std::optional<T>& v) {
  if (!v) return "<nil>";
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

// Only the length is rendered, never the bytes. A 12-byte field renders "[12 bytes]", an empty one
// "[0 bytes]" and a null one "<nil>".
std::string RenderBinary(const Binary& b) {
  if (b.IsNull()) return "<nil>";
  std::string out(1, '[');
  out += std::to_string(b.size());
  out += " bytes]";
  return out;
}

}  // namespace

// ---- Binary ----

Binary Binary::Shared(std::shared_ptr<const void> owner, std::string_view bytes) {
  // The view is stored as given. It stays valid only while owner keeps that memory alive, which is
  // why owner is kept in the same object.
  Binary b;
  b.kind_ = kShared;
  b.owner_ = std::move(owner);
  b.view_ = bytes;
  return b;
}

// Switching from shared or null drops the borrowed view and its owner first, so View reads own_
// from then on and the old memory can be released. A buffer that is already owned is returned with
// its bytes untouched.
std::string& Binary::Buffer() {
  if (kind_ != kOwned) {
    owner_.reset();
    view_ = {};
    own_.clear();
    kind_ = kOwned;
  }
  return own_;
}

// All three stores are cleared, so a later Buffer or View cannot see stale bytes and no old owner
// is kept alive.
void Binary::SetNull() noexcept {
  kind_ = kNull;
  own_.clear();
  owner_.reset();
  view_ = {};
}

// ---- KivError ----

const std::string& KivError::GetInfo() const noexcept { return info ? *info : EmptyText(); }

Error KivError::Read(const Context& ctx, TProtocol& in) {
  // ReadStruct runs the field loop and passes each field header to the lambda. Setting handled
  // tells it the value was consumed; otherwise the field is skipped. A known id arriving with the
  // wrong wire type is left unhandled and so is skipped as well.
  return ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id == 1 && type == TType::I32) {
      handled = true;
      int32_t v = 0;
      if (Error err = in.ReadI32(ctx, v)) return FieldValueError(id, err);
      // The value is stored only after a complete read, so a failed read leaves code as it was and
      // returns the error tagged with field id 1.
      code = v;
    } else if (id == 2 && type == TType::STRING) {
      handled = true;
      std::string v;
      if (Error err = in.ReadString(ctx, v)) return FieldValueError(id, err);
      info = std::move(v);
    }
    return Error();
  });
}

Error KivError::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("KivError")) return err;
  // Unset fields are left out of the encoding entirely, so a reader sees them as absent rather
  // than as 0 or an empty string.
  if (code) {
    if (Error err = w.I32("code", 1, *code)) return err;
  }
  if (info) {
    if (Error err = w.String("info", 2, *info)) return err;
  }
  return w.End();
}

Error KivError::WriteNull(const Context& ctx, TProtocol& out) {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "KivError");
}

bool KivError::Equals(const KivError* other) const noexcept {
  // A record always equals itself. A null other never equals a record.
  if (other == this) return true;
  return other && SameOptional(code, other->code) && SameOptional(info, other->info);
}

std::string KivError::String() const {
  return "KivError({Code:" + Render(code) + " Info:" + Render(info) + "})";
}

// ---- KivAck ----

Error KivAck::Read(const Context& ctx, TProtocol& in) {
  // Ok is required. Tracking whether field 1 appeared lets Read fail after the loop when it is
  // missing, even though ok itself defaults to false.
  bool have_ok = false;
  Error err = ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id == 1 && type == TType::BOOL) {
      handled = true;
      if (Error e = in.ReadBool(ctx, ok)) return FieldValueError(id, e);
      have_ok = true;
    } else if (id == 2 && type == TType::STRUCT) {
      handled = true;
      // The nested error is read into a local record and moved in only after it was read
      // completely, so a failing nested read leaves error unchanged.
      KivError nested;
      if (Error e = ReadNested(ctx, in, nested)) return e;
      error = std::move(nested);
    }
    return Error();
  });
  if (err) return err;
  if (!have_ok) return RequiredFieldMissing("Ok");
  return Error();
}

Error KivAck::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("KivAck")) return err;
  // ok is always written because it is required, while error is written only when present.
  if (Error err = w.Bool("ok", 1, ok)) return err;
  if (error) {
    if (Error err = w.Struct("error", 2, &*error)) return err;
  }
  return w.End();
}

Error KivAck::WriteNull(const Context& ctx, TProtocol& out) {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "KivAck");
}

bool KivAck::Equals(const KivAck* other) const noexcept {
  if (other == this) return true;
  return other && ok == other->ok && SameRecord(error, other->error);
}

std::string KivAck::String() const {
  return std::string("KivAck({Ok:") + (ok ? "true" : "false") +
         " Error:" + (error ? error->String() : "<nil>") + "})";
}

// ---- KivAuth ----

const std::string& KivAuth::GetName() const noexcept { return name ? *name : EmptyText(); }
const std::string& KivAuth::GetPwd() const noexcept { return pwd ? *pwd : EmptyText(); }

Error KivAuth::Read(const Context& ctx, TProtocol& in) {
  return ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    // Both string fields share one read path, and the id picks the member the value is moved into
    // once the read succeeds.
    if ((id == 1 || id == 2) && type == TType::STRING) {
      handled = true;
      std::string v;
      if (Error err = in.ReadString(ctx, v)) return FieldValueError(id, err);
      (id == 1 ? name : pwd) = std::move(v);
    }
    return Error();
  });
}

Error KivAuth::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("KivAuth")) return err;
  if (name) {
    if (Error err = w.String("name", 1, *name)) return err;
  }
  if (pwd) {
    if (Error err = w.String("pwd", 2, *pwd)) return err;
  }
  return w.End();
}

Error KivAuth::WriteNull(const Context& ctx, TProtocol& out) {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "KivAuth");
}

bool KivAuth::Equals(const KivAuth* other) const noexcept {
  if (other == this) return true;
  return other && SameOptional(name, other->name) && SameOptional(pwd, other->pwd);
}

std::string KivAuth::String() const {
  // The name renders as given, while a set password is replaced by "<hidden>".
  return "KivAuth({Name:" + Render(name) + " Pwd:" + (pwd ? "<hidden>" : "<nil>") + "})";
}

// ---- KivData ----

Error KivData::Read(const Context& ctx, TProtocol& in) {
  return ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id == 1 && type == TType::STRING) {
      handled = true;
      // Buffer makes data owned and non-null before the read, so even a zero-length field 1 leaves
      // IsSetData true.
      if (Error err = in.ReadBinary(ctx, data.Buffer())) return FieldValueError(id, err);
    }
    return Error();
  });
}

Error KivData::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("KivData")) return err;
  // A null field is omitted and so stays null after a round trip. An empty non-null field is
  // written as zero bytes.
  if (!data.IsNull()) {
    if (Error err = w.Binary("data", 1, data.View())) return err;
  }
  return w.End();
}

Error KivData::WriteNull(const Context& ctx, TProtocol& out) {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "KivData");
}

bool KivData::Equals(const KivData* other) const noexcept {
  if (other == this) return true;
  return other && data == other->data;
}

std::string KivData::String() const { return "KivData({Data:" + RenderBinary(data) + "})"; }

// ---- KivFile ----

Error KivFile::Read(const Context& ctx, TProtocol& in) {
  bool have_data = false;
  bool have_name = false;
  Error err = ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id == 1 && type == TType::STRING) {
      handled = true;
      // Straight into the record's own buffer: the handler stores these bytes
      // without copying them again.
      if (Error e = in.ReadBinary(ctx, data.Buffer())) return FieldValueError(id, e);
      have_data = true;
    } else if (id == 2 && type == TType::STRING) {
      handled = true;
      if (Error e = in.ReadString(ctx, name)) return FieldValueError(id, e);
      have_name = true;
    } else if (id == 3 && type == TType::BYTE) {
      handled = true;
      int8_t v = 0;
      if (Error e = in.ReadByte(ctx, v)) return FieldValueError(id, e);
      compress = v;
    }
    return Error();
  });
  if (err) return err;
  // Data is checked before Name, so when both are missing the error names Data.
  if (!have_data) return RequiredFieldMissing("Data");
  if (!have_name) return RequiredFieldMissing("Name");
  return Error();
}

Error KivFile::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("KivFile")) return err;
  // Data and name are required and are written unconditionally. A null data field goes out as zero
  // bytes, since View is empty for null.
  if (Error err = w.Binary("data", 1, data.View())) return err;
  if (Error err = w.String("name", 2, name)) return err;
  if (compress) {
    if (Error err = w.Byte("compress", 3, *compress)) return err;
  }
  return w.End();
}

Error KivFile::WriteNull(const Context& ctx, TProtocol& out) {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "KivFile");
}

bool KivFile::Equals(const KivFile* other) const noexcept {
  if (other == this) return true;
  return other && data == other->data && name == other->name &&
         SameOptional(compress, other->compress);
}

std::string KivFile::String() const {
  // For example, a 5-byte file "a.txt" with compress unset renders "KivFile({Data:[5 bytes]
  // Name:a.txt Compress:<nil>})".
  return "KivFile({Data:" + RenderBinary(data) + " Name:" + name + " Compress:" + Render(compress) +
         "})";
}

}  // namespace stub

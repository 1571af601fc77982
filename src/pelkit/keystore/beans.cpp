// Reading, writing and comparing the key store's records.
#include "pelkit/keystore/beans.h"

#include "tavrin/thrift/struct_reader.h"

namespace pelkit::keystore {

using thrift::Context;
using thrift::Error;
using thrift::PrependError;
using thrift::TProtocol;
using thrift::TType;

namespace {

// Reads, writes, compares and prints the two key-store records field by field over a thrift
// TProtocol. A UserBean always writes all three of its fields, and reading one fails unless each
// field arrived with its expected type. A KeyBean's four maps are optional: the shared ReadMap
// helper reads each one that is present, and WriteMap writes it only when it is set. Both helpers
// take a callback per value, so one loop serves the account maps (UserBean structs) and the text
// map (strings). Error texts put the record's type name in front of the protocol's own error.
constexpr std::string_view kUserType = "*keystore.UserBean";
constexpr std::string_view kKeyType = "*keystore.KeyBean";

// Builds message prefixes such as "*keystore.UserBean write struct begin error: ".
std::string Prefix(std::string_view type, std::string_view what) {
  return std::string(type).append(what);
}

// Wraps a missing-field report as an INVALID_DATA protocol exception, which UserBean::Read returns
// only after the whole struct has been consumed.
Error Required(const char* name) {
  return thrift::NewTProtocolExceptionWithType(
      thrift::INVALID_DATA, Error(std::string("Required field ") + name + " is not set"));
}

// A map of string keys; `value(key)` reads one value into the map.
template <class V, class ReadValue>
Error ReadMap(const Context& ctx, TProtocol& in, std::map<std::string, V>& out, ReadValue&& value) {
  TType key_type, value_type;
  int32_t size = 0;
  if (Error err = in.ReadMapBegin(ctx, key_type, value_type, size)) {
    return PrependError("error reading map begin: ", err);
  }
  // The map starts empty whatever it held. A size of zero or below reads no entries, and because
  // of insert_or_assign a key repeated in one map keeps its last value (keys a, b, a give two
  // entries).
  out.clear();
  for (int32_t i = 0; i < size; ++i) {
    std::string key;
    if (Error err = in.ReadString(ctx, key)) return PrependError("error reading field 0: ", err);
    V v;
    if (Error err = value(v)) return err;
    out.insert_or_assign(std::move(key), std::move(v));
  }
  if (Error err = in.ReadMapEnd(ctx)) return PrependError("error reading map end: ", err);
  return Error();
}

// Turns a field-header failure into a message naming the type, id and field, for example
// "*keystore.UserBean write field begin error 1:name: ".
Error WriteField(const Context& ctx, TProtocol& out, std::string_view T, std::string_view name, TType type,
                 int16_t id) {
  if (Error err = out.WriteFieldBegin(ctx, name, type, id)) {
    return PrependError(Prefix(T, " write field begin error " + std::to_string(id) + ":" +
                                      std::string(name) + ": "),
                        err);
  }
  return Error();
}

template <class V, class WriteValue>
Error WriteMap(const Context& ctx, TProtocol& out, std::string_view name, int16_t id, TType value_type,
               const std::map<std::string, V>& m, WriteValue&& value) {
  if (Error err = WriteField(ctx, out, kKeyType, name, TType::MAP, id)) return err;
  // The count goes first, then the entries in std::map's sorted key order, so equal maps write
  // their entries in the same order.
  if (Error err = out.WriteMapBegin(ctx, TType::STRING, value_type, static_cast<int64_t>(m.size()))) {
    return PrependError("error writing map begin: ", err);
  }
  for (const auto& [k, v] : m) {
    if (Error err = out.WriteString(ctx, k)) return PrependError(Prefix(kKeyType, " field write error: "), err);
    if (Error err = value(v)) return err;
  }
  if (Error err = out.WriteMapEnd(ctx)) return PrependError("error writing map end: ", err);
  if (Error err = out.WriteFieldEnd(ctx)) return PrependError("write field end error: ", err);
  return Error();
}

// A function-local static, so the returned reference stays valid after the call; absent account
// maps resolve to it.
const UserMap& NoUsers() {
  static const UserMap empty;
  return empty;
}

}  // namespace

// ---- UserBean ----

Error UserBean::Read(const Context& ctx, TProtocol& in) {
  // Each flag is set only when its id arrives with the expected type. A known id with another type
  // leaves handled false, so ReadStruct deals with that field and the flag stays unset.
  bool have_name = false, have_pwd = false, have_type = false;
  Error err = thrift::ReadStruct(ctx, in, kUserType, [&](TType t, int16_t id, bool& handled) -> Error {
    if ((id == 1 || id == 2) && t == TType::STRING) {
      handled = true;
      if (Error e = in.ReadString(ctx, id == 1 ? name : pwd)) return thrift::FieldValueError(id, e);
      (id == 1 ? have_name : have_pwd) = true;
    } else if (id == 3 && t == TType::BYTE) {
      handled = true;
      if (Error e = in.ReadByte(ctx, type)) return thrift::FieldValueError(id, e);
      have_type = true;
    }
    return Error();
  });
  if (err) return err;
  // These checks run after the struct end, in the order name, pwd, type: a stream missing both
  // name and type reports Name.
  if (!have_name) return Required("Name");
  if (!have_pwd) return Required("Pwd");
  if (!have_type) return Required("Type");
  return Error();
}

// The fields are written unconditionally in id order 1 to 3, each framed by begin and end, and the
// stop marker closes the struct.
Error UserBean::Write(const Context& ctx, TProtocol& out) const {
  if (Error err = out.WriteStructBegin(ctx, "UserBean")) {
    return PrependError(Prefix(kUserType, " write struct begin error: "), err);
  }
  if (Error err = WriteField(ctx, out, kUserType, "name", TType::STRING, 1)) return err;
  if (Error err = out.WriteString(ctx, name)) return PrependError(Prefix(kUserType, ".name (1) field write error: "), err);
  if (Error err = out.WriteFieldEnd(ctx)) return err;
  if (Error err = WriteField(ctx, out, kUserType, "pwd", TType::STRING, 2)) return err;
  if (Error err = out.WriteString(ctx, pwd)) return PrependError(Prefix(kUserType, ".pwd (2) field write error: "), err);
  if (Error err = out.WriteFieldEnd(ctx)) return err;
  if (Error err = WriteField(ctx, out, kUserType, "type", TType::BYTE, 3)) return err;
  if (Error err = out.WriteByte(ctx, type)) return PrependError(Prefix(kUserType, ".type (3) field write error: "), err);
  if (Error err = out.WriteFieldEnd(ctx)) return err;
  if (Error err = out.WriteFieldStop(ctx)) return PrependError("write field stop error: ", err);
  if (Error err = out.WriteStructEnd(ctx)) return PrependError("write struct stop error: ", err);
  return Error();
}

bool UserBean::Equals(const UserBean* other) const noexcept {
  // A null other is unequal. The password digest is compared as stored.
  if (other == this) return true;
  return other && name == other->name && pwd == other->pwd && type == other->type;
}

std::string UserBean::String() const {
  return "UserBean({Name:" + name + " Pwd:<hidden> Type:" + std::to_string(type) + "})";
}

// ---- KeyBean ----

KeyBean KeyBean::Empty() {
  // A default KeyBean has absent maps; filling all four makes Write emit every field and lets the
  // getters return the bean's own maps.
  KeyBean b;
  b.admin.emplace();
  b.client.emplace();
  b.mq.emplace();
  b.other.emplace();
  return b;
}

// Absent maps read as the shared empty map, so callers need no presence check.
const UserMap& KeyBean::GetAdmin() const noexcept { return admin ? *admin : NoUsers(); }
const UserMap& KeyBean::GetClient() const noexcept { return client ? *client : NoUsers(); }
const UserMap& KeyBean::GetMq() const noexcept { return mq ? *mq : NoUsers(); }
const TextMap& KeyBean::GetOther() const noexcept {
  static const TextMap empty;
  return other ? *other : empty;
}

Error KeyBean::Read(const Context& ctx, TProtocol& in) {
  return thrift::ReadStruct(ctx, in, kKeyType, [&](TType t, int16_t id, bool& handled) -> Error {
    // Non-map fields and ids outside 1 to 4 leave handled false for ReadStruct. Because the target
    // is emplaced, an accepted field replaces any map from an earlier occurrence of the same id.
    if (t != TType::MAP || id < 1 || id > 4) return Error();
    handled = true;
    Error err;
    if (id == 4) {
      err = ReadMap(ctx, in, other.emplace(), [&](std::string& v) -> Error {
        if (Error e = in.ReadString(ctx, v)) return PrependError("error reading field 0: ", e);
        return Error();
      });
    } else {
      // Ids 1, 2 and 3 select admin, client and mq; for example, id 2 gives client.
      std::optional<UserMap>& m = id == 1 ? admin : id == 2 ? client : mq;
      err = ReadMap(ctx, in, m.emplace(), [&](UserBean& v) -> Error {
        if (Error e = v.Read(ctx, in)) return PrependError(Prefix(kUserType, " error reading struct: "), e);
        return Error();
      });
    }
    // Any map failure is tagged with the field id it came from.
    if (err) return thrift::FieldValueError(id, err);
    return Error();
  });
}

Error KeyBean::Write(const Context& ctx, TProtocol& out) const {
  if (Error err = out.WriteStructBegin(ctx, "KeyBean")) {
    return PrependError(Prefix(kKeyType, " write struct begin error: "), err);
  }
  auto user = [&](const UserBean& u) -> Error {
    if (Error e = u.Write(ctx, out)) return PrependError(Prefix(kUserType, " error writing struct: "), e);
    return Error();
  };
  // Ids are tied to names by position through users[id - 1], so id 1 is admin and id 3 is mq. A
  // map that is absent is skipped and its field never appears in the stream.
  const std::pair<const char*, const std::optional<UserMap>*> users[] = {
      {"admin", &admin}, {"client", &client}, {"mq", &mq}};
  for (int16_t id = 1; id <= 3; ++id) {
    const auto& [name, m] = users[id - 1];
    if (!*m) continue;
    if (Error err = WriteMap(ctx, out, name, id, TType::STRUCT, **m, user)) return err;
  }
  if (other) {
    Error err = WriteMap(ctx, out, "other", 4, TType::STRING, *other, [&](const std::string& v) -> Error {
      if (Error e = out.WriteString(ctx, v)) return PrependError(Prefix(kKeyType, " field write error: "), e);
      return Error();
    });
    if (err) return err;
  }
  if (Error err = out.WriteFieldStop(ctx)) return PrependError("write field stop error: ", err);
  if (Error err = out.WriteStructEnd(ctx)) return PrependError("write struct stop error: ", err);
  return Error();
}

bool KeyBean::Equals(const KeyBean* o) const noexcept {
  if (o == this) return true;
  if (!o) return false;
  auto same_users = [](const std::optional<UserMap>& a, const std::optional<UserMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    // Both maps have the same size, and std::map keeps keys sorted, so walking them side by side
    // pairs up equal keys. Accounts go through UserBean::Equals, while the text map below uses
    // plain ==.
    for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
      if (i->first != j->first || !i->second.Equals(&j->second)) return false;
    }
    return true;
  };
  return same_users(admin, o->admin) && same_users(client, o->client) && same_users(mq, o->mq) &&
         other == o->other;
}

std::string KeyBean::String() const {
  // This generic lambda serves both UserMap and TextMap and prints keys only: admins a and b give
  // "Admin:[a b]", and an absent map gives "Admin:<nil>".
  auto names = [](const char* label, const auto& m) {
    std::string s = std::string(label) + ":";
    if (!m) return s + "<nil>";
    s += "[";
    bool first = true;
    for (const auto& kv : *m) {
      if (!first) s += " ";
      s += kv.first;
      first = false;
    }
    return s + "]";
  };
  return "KeyBean({" + names("Admin", admin) + " " + names("Client", client) + " " + names("Mq", mq) +
         " " + names("Other", other) + "})";
}

}  // namespace pelkit::keystore

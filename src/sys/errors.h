// The business error table: the twelve failures a client may see, shared by the
// storage engine and every network service.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace stub {
class KivError;
}  // namespace stub

namespace sys {

// One value of the error table. Values are constants of the program, never
// created at run time and never changed.
struct kiverror {
  int32_t code;
  std::string_view info;

  int32_t Code() const noexcept { return code; }
  // True when `other` is a value with the same code (texts are not compared).
  // The empty ERROR is never equal to a value.
  bool Equal(const kiverror* other) const noexcept { return other && other->Code() == code; }
  // A general error whose text is "code:<code>,info:<info>".
  thrift::Error Error() const;
  // A new RPC error record with both fields set: `code` and `info` (include
  // "stub/iface_records.h" to use it).
  stub::KivError KivError() const;

  bool operator==(const kiverror&) const = default;
};

// A business error: a reference to a table value, or null for no error.
// Test for no error with `err == nullptr` (or `!err`), for a value with
// `err == sys::ERR_NOTEXIST` or `err->Equal(sys::ERR_NOTEXIST)`.
using ERROR = const kiverror*;

namespace detail {
inline constexpr kiverror kTable[] = {
    {4101, "data oversize"},
    {4102, "verification fail"},
    {4103, "parameter error"},
    {4104, "has exist"},
    {4105, "limited authority"},
    {4106, "not exist"},
    {4107, "the new path already exists"},
    {5101, "undefined error"},
    {5102, "operation files cannot be defragmented"},
    {5104, "service has stopped"},
    {5105, "append data error"},
    {5106, "create file error"},
};
}  // namespace detail

inline constexpr ERROR ERR_OVERSIZE = &detail::kTable[0];
inline constexpr ERROR ERR_AUTH = &detail::kTable[1];
inline constexpr ERROR ERR_PARAMS = &detail::kTable[2];
inline constexpr ERROR ERR_EXIST = &detail::kTable[3];
inline constexpr ERROR ERR_PERM = &detail::kTable[4];
inline constexpr ERROR ERR_NOTEXIST = &detail::kTable[5];
inline constexpr ERROR ERR_NEWPATHEXIST = &detail::kTable[6];
inline constexpr ERROR ERR_UNDEFINED = &detail::kTable[7];
inline constexpr ERROR ERR_DEFRAG_FORBID = &detail::kTable[8];
inline constexpr ERROR ERR_STOPSERVICE = &detail::kTable[9];
inline constexpr ERROR ERR_APPEND = &detail::kTable[10];
inline constexpr ERROR ERR_CREATEFILE = &detail::kTable[11];

// Every value of the table, in table order.
inline constexpr std::span<const kiverror> ErrorTable() { return detail::kTable; }

// The general error of a business error; success for null.
thrift::Error ToError(ERROR err);

}  // namespace sys

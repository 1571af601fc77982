// The read-and-convert step shared by the client file service and the console's
// "/r/" route: a request URI (still percent-encoded) names a stored file and an
// optional query chooses an image transform, a Markdown rendering or a content
// type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "sys/errors.h"
#include "sys/hooks.h"

namespace ux {

// The answer of a read: the bytes to send (a view of the stored bytes unless a
// transform made new ones), the content type chosen by the query or the name
// (empty when none applies), and the error (null for success).
struct FileData {
  pelkit::util::SharedBytes bytes;
  std::string contentType;
  sys::ERROR err = nullptr;
  // The bytes are the stored ones decoded as a decode target allowed, so
  // already counted (or mapped): no budget counts them again.
  bool counted = false;
};

// `name` unescaped as a URL query component ('%XX' decoded, '+' a blank); none when
// it holds a malformed escape.
std::optional<std::string> queryUnescape(std::string_view name);

// A request URI: getDataByName of the URI without its first character, when it is
// longer than one character; otherwise no bytes, no type and no error.
// `clientFd` is the client's socket (-1: none): a Markdown rendering stops once
// that client has gone.
// With a decode target, the stored bytes are read through sys::GetDataTo: the
// read fails with `to->refused` set when they found no room.
FileData getData(std::string_view uri, sys::DecodeTarget* to = nullptr,
                     int clientFd = -1);

// `name` as the client wrote it: the stored name before the first '?' (unescaped;
// a '?' at position 0 does not start a query), the query from that '?' on.
// Absent file: ERR_NOTEXIST (with "prefix.slash" on, after one more try with '/'
// in front). A failed read of the store: ERR_UNDEFINED. A transform or rendering
// that fails leaves the stored bytes.
FileData getDataByName(std::string_view name, sys::DecodeTarget* to = nullptr, int clientFd = -1);

}  // namespace ux

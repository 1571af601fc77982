// Files served from a directory, and bytes served with the usual conditional
// and range handling.
//
// The file server resolves a request path strictly inside its root: a ".."
// segment (escaped or not) or a NUL byte is refused with 400, and the file is
// opened so that no symbolic link leads outside the root. Directories without
// a trailing slash are redirected to one; a directory is answered by its
// index.html or a listing; "/index.html" is redirected to "./".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "ravlo/response.h"

namespace ravlo {

std::shared_ptr<Handler> FileServer(std::string root);

// Removes `prefix` from the front of the path before `h` runs; a path that does
// not begin with it gets 404.
std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h);

// Answers `content` for the request: Last-Modified / If-Modified-Since (304),
// a single byte range (206, or 416 when it cannot be met), HEAD, and a
// Content-Type from the name's extension or the content when none is set.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, pelkit::util::SharedBytes content);

// True when `path` names an existing file or directory strictly inside `root`.
bool ExistsUnder(const std::string& root, std::string_view path);

}  // namespace ravlo

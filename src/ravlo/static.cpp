// The file server, prefix stripping and content answers with ranges.
#include "ravlo/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "ravlo/request.h"
#include "ravlo/writer.h"

namespace ravlo {
namespace {

using SysClock = std::chrono::system_clock;

// Owns one descriptor and closes it when the scope ends, so every early return below releases what
// was opened; copying is deleted so no two owners close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `rel` (no leading "/") under `root` so that no component, symbolic
// links included, resolves outside the root. -1 with errno on failure.
int OpenBeneath(const std::string& root, std::string_view rel, int flags) {
  // An empty relative path means the root itself, opened as ".".
  std::string name = rel.empty() ? std::string(".") : std::string(rel);
  // The root is opened as an O_PATH directory only to anchor openat2; it is closed when dir leaves
  // scope, after the result descriptor already exists.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_BENEATH makes the kernel refuse any "..", absolute path or symbolic link that would
  // leave the directory, and RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir.fd, name.c_str(), &how, sizeof how);
  // Any outcome other than ENOSYS, success or failure, is final; only a kernel without openat2
  // falls through to the realpath comparison.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // No openat2: resolve both and compare.
  char real_root[PATH_MAX], real_file[PATH_MAX];
  std::string full = root + "/" + name;
  // realpath follows every link, so both strings are canonical; a missing file leaves realpath's
  // errno for the caller.
  if (::realpath(root.c_str(), real_root) == nullptr || ::realpath(full.c_str(), real_file) == nullptr) return -1;
  std::string_view base(real_root), file(real_file);
  // A prefix match alone is not enough: with root "/srv/a", "/srv/ab/x" shares the prefix but the
  // next character is 'b', not '/', so it is outside; a root of "/" contains everything.
  bool inside = file == base || (file.substr(0, base.size()) == base && file.size() > base.size() &&
                                 (file[base.size()] == '/' || base == "/"));
  if (!inside) {
    // EXDEV is also what openat2 reports for an escape, so OpenError maps both ways to 403.
    errno = EXDEV;
    return -1;
  }
  // Opens the resolved path that was checked, not the joined one.
  return ::open(real_file, flags | O_CLOEXEC);
}

// True when p holds a NUL byte or any "/"-separated segment that is exactly "..": "/a/../b" splits
// into "", "a", "..", "b", so true; "/a..b" is false.
bool HasDotDotOrNul(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  while (!p.empty()) {
    size_t slash = p.find('/');
    // With no slash left, substr(0, npos) takes the final segment whole.
    if (p.substr(0, slash) == "..") return true;
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return false;
}

// The query string is kept on the redirect, so "?x=1" survives a move from "/dir" to "/dir/".
void LocalRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  w.Header().set(http::field::location, target);
  w.WriteHeader(301);
}

// Looks up the lower-cased final extension in a fixed table; an empty view means unknown and sends
// ServeContent to content sniffing.
std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".avif", "image/avif"},               {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  size_t dot = name.rfind('.');
  // A dot followed by a later "/" belongs to a directory name, as in "a.d/file", so there is no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // Lower-casing lets "PHOTO.JPG" match ".jpg".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

// Formats t in UTC in the HTTP date format; strftime's returned length sizes the string, and the
// same format is parsed back by ParseHttpDate.
std::string HttpDate(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
}

// Accepts only the exact format HttpDate writes; any text after "GMT" gives nullopt, and timegm
// reads the fields as UTC.
std::optional<std::time_t> ParseHttpDate(std::string_view v) {
  std::tm tm{};
  std::string s(v);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

// A satisfiable byte range: first byte offset and byte count, both inside the content.
struct Range {
  int64_t start = 0;
  int64_t length = 0;
};
// kNone serves the whole content with 200, kOne one part with 206, kUnsatisfiable answers 416.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// A single "bytes=" range of the content; several ranges or a malformed header
// are answered with the whole content.
RangeResult ParseRange(std::string_view h, int64_t size, Range& out) {
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return RangeResult::kNone;
  std::string_view spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  auto num = [](std::string_view s, int64_t& v) {
    // At most 18 digits, so v * 10 + digit stays below the int64_t limit.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int64_t a = 0, b = 0;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {  // the last b bytes
    if (!num(last, b)) return RangeResult::kNone;
    // "bytes=-0" asks for no bytes at all, hence 416.
    if (b == 0) return RangeResult::kUnsatisfiable;
    // Suffix example: size 100 and "bytes=-30" give length 30, start 70; "bytes=-500" is clamped
    // to all 100 bytes from start 0.
    out.length = std::min(b, size);
    out.start = size - out.length;
    return RangeResult::kOne;
  }
  if (!num(first, a)) return RangeResult::kNone;
  // A start at or past the end overlaps nothing: size 100 and "bytes=100-" give 416.
  if (a >= size) return RangeResult::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!num(last, b) || b < a) {
    return RangeResult::kNone;
  }
  out.start = a;
  // An end past the content is clamped: size 100 and "bytes=90-200" give start 90, length 10,
  // bytes 90 to 99.
  out.length = std::min(b, size - 1) - a + 1;
  return RangeResult::kOne;
}

// Writes an HTML list of links for the open directory dirfd, sorted by name, skipping "." and
// "..", with "/" appended to entries the directory reports as directories.
void DirList(ResponseWriter& w, int dirfd) {
  // closedir closes the descriptor fdopendir was given, so a duplicate is handed over and dirfd
  // stays with its Fd owner.
  int dup = ::dup(dirfd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    Error(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) n += "/";
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const std::string& n : names) {
    // The link target gets path escaping then HTML escaping; the visible text gets HTML escaping
    // only.
    body += "<a href=\"" + HtmlEscape(PathEscape(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.Write(std::string_view(body));
}

// Maps the whole file read-only and returns it as shared bytes whose owner unmaps it when the last
// reference goes; a zero-size file is not mapped and yields empty bytes with no error.
thrift::Result<pelkit::util::SharedBytes> MapFile(int fd, int64_t size) {
  if (size == 0) return {{}, {}};
  size_t len = static_cast<size_t>(size);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return {{}, thrift::Error("map file")};
  // The deleter captures len because munmap needs the length that was mapped.
  std::shared_ptr<const void> owner(p, [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  return {pelkit::util::SharedBytes(std::move(owner), std::string_view(static_cast<const char*>(p), len)), {}};
}

// Checks the URL path, opens the name beneath root_, then redirects, serves index.html, lists a
// directory, or serves a regular file.
class fileServer final : public Handler {
 public:
  explicit fileServer(std::string root) : root_(std::move(root)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string upath = r.Path();
    // A path without a leading "/" gets one, so the checks and CleanPath see an absolute path.
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    if (HasDotDotOrNul(upath)) {
      Error(w, "invalid URL path", 400);
      return;
    }
    // "/dir/index.html" redirects to "./", which the client resolves to "/dir/", giving each page
    // one URL.
    if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string name = CleanPath(upath);
    // A trailing slash is dropped before opening, except for the root "/" itself.
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    // substr(1) removes the leading "/", since OpenBeneath takes a path relative to the root.
    Fd fd(OpenBeneath(root_, std::string_view(name).substr(1), O_RDONLY));
    if (fd.fd < 0) {
      OpenError(w, errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
      OpenError(w, errno);
      return;
    }
    // Taken from the URL as the client wrote it, not from the cleaned name, because the redirects
    // below depend on it.
    bool url_slash = upath.back() == '/';
    if (S_ISDIR(st.st_mode)) {
      if (!url_slash) {
        // Path "/a/docs" naming a directory redirects to "docs/", which the client resolves
        // against "/a/docs" to "/a/docs/".
        LocalRedirect(w, r, BaseOf(upath) + "/");
        return;
      }
      // Example: name "/docs" gives "docs/index.html"; the root gives "index.html".
      std::string index = name == "/" ? "index.html" : name.substr(1) + "/index.html";
      Fd ifd(OpenBeneath(root_, index, O_RDONLY));
      struct stat ist {};
      // Only a regular index.html is served; anything else, including a directory of that name,
      // falls back to the listing.
      if (ifd.fd >= 0 && ::fstat(ifd.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
        ServeFile(w, r, "index.html", ifd.fd, ist);
        return;
      }
      DirList(w, fd.fd);
      return;
    }
    if (url_slash && upath != "/") {
      // A file asked for as "/a/f.txt/" redirects to "../f.txt", which the client resolves against
      // "/a/f.txt/" to "/a/f.txt".
      LocalRedirect(w, r, "../" + BaseOf(upath));
      return;
    }
    ServeFile(w, r, name, fd.fd, st);
  }

 private:
  // Last segment of p ignoring trailing slashes: "/a/b/" gives "b", and "/" gives an empty string.
  static std::string BaseOf(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::string(p.substr(p.rfind('/') + 1));
  }

  // Missing names give 404; refusals, including the EXDEV and ELOOP that the beneath-the-root open
  // reports, give 403; anything else gives 500.
  static void OpenError(ResponseWriter& w, int err) {
    if (err == ENOENT || err == ENOTDIR) {
      NotFound(w);
    } else if (err == EACCES || err == EPERM || err == EXDEV || err == ELOOP) {
      Error(w, "403 Forbidden", 403);
    } else {
      Error(w, "500 Internal Server Error", 500);
    }
  }

  static void ServeFile(ResponseWriter& w, Request& r, std::string_view name, int fd, const struct stat& st) {
    // Devices, FIFOs and sockets under the root are refused rather than read.
    if (!S_ISREG(st.st_mode)) {
      Error(w, "403 Forbidden", 403);
      return;
    }
    auto [bytes, err] = MapFile(fd, st.st_size);
    if (err) {
      Error(w, "500 Internal Server Error", 500);
      return;
    }
    // Only whole seconds are kept, the resolution of HTTP dates, so If-Modified-Since equality in
    // ServeContent can hold.
    auto mtime = SysClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    ServeContent(w, r, name, mtime, std::move(bytes));
  }

  std::string root_;
};

// With prefix "/static", a request for "/static/x.css" reaches h_ as "/x.css".
class stripPrefix final : public Handler {
 public:
  stripPrefix(std::string prefix, std::shared_ptr<Handler> h) : prefix_(std::move(prefix)), h_(std::move(h)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.Path();
    // An empty prefix answers every request with 404.
    if (p.size() < prefix_.size() || p.compare(0, prefix_.size(), prefix_) != 0 || prefix_.empty()) {
      NotFound(w);
      return;
    }
    // The request's path is rewritten in place, so h_ and everything it calls see the shortened
    // path.
    r.SetPath(p.substr(prefix_.size()));
    h_->ServeHTTP(w, r);
  }

 private:
  std::string prefix_;
  std::shared_ptr<Handler> h_;
};

}  // namespace

std::shared_ptr<Handler> FileServer(std::string root) { return std::make_shared<fileServer>(std::move(root)); }

std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h) {
  return std::make_shared<stripPrefix>(std::move(prefix), std::move(h));
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, SysClock::time_point modtime,
                  pelkit::util::SharedBytes content) {
  const int64_t size = static_cast<int64_t>(content.size());
  // A modtime at or before the epoch counts as unknown: no Last-Modified, no 304, and If-Range
  // dates never match.
  bool has_time = modtime.time_since_epoch().count() > 0;
  std::time_t mod_secs = SysClock::to_time_t(modtime);
  if (has_time && (r.Method() == "GET" || r.Method() == "HEAD")) {
    auto ims = ParseHttpDate(r.HeaderValue(http::field::if_modified_since));
    // 304 when the content is not newer, compared in seconds; the Content-Type header is removed
    // since no body follows.
    if (ims && mod_secs <= *ims) {
      w.Header().erase(http::field::content_type);
      w.WriteHeader(304);
      return;
    }
  }
  if (has_time) w.Header().set(http::field::last_modified, HttpDate(modtime));
  // A Content-Type the caller set before this call is kept.
  if (w.Header().find(http::field::content_type) == w.Header().end()) {
    std::string_view type = TypeByExtension(name);
    // Sniffing sees at most the first 512 bytes.
    if (type.empty()) type = detail::SniffContentType(content.view().substr(0, 512));
    w.Header().set(http::field::content_type, type);
  }
  w.Header().set(http::field::accept_ranges, "bytes");
  Range range;
  RangeResult rr = RangeResult::kNone;
  std::string_view range_header = r.HeaderValue(http::field::range);
  std::string_view if_range = r.HeaderValue(http::field::if_range);
  // With If-Range, the range applies only if it holds a date equal to the modification second; any
  // other value serves the whole content with 200.
  bool range_applies = if_range.empty() || (has_time && ParseHttpDate(if_range) == mod_secs);
  if (!range_header.empty() && range_applies) rr = ParseRange(range_header, size, range);
  if (rr == RangeResult::kUnsatisfiable) {
    w.Header().set(http::field::content_range, "bytes */" + std::to_string(size));
    Error(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (rr == RangeResult::kOne) {
    // Example: size 100 and a range starting at 90 of length 10 give "bytes 90-99/100".
    w.Header().set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) + "/" +
                                                    std::to_string(size));
    w.WriteHeader(206);
    // The slice holds a copy of the full SharedBytes as its owner, so the underlying bytes stay
    // alive while only the sub-view is written.
    content = pelkit::util::SharedBytes(std::make_shared<pelkit::util::SharedBytes>(content),
                                        content.view().substr(static_cast<size_t>(range.start),
                                                              static_cast<size_t>(range.length)));
  } else {
    w.WriteHeader(200);
  }
  // The length of what is sent: the part for 206, the whole content for 200.
  w.Header().set(http::field::content_length, std::to_string(content.size()));
  // HEAD gets the same headers but no body.
  if (r.Method() != "HEAD") w.Write(std::move(content));
}

// Runs the same path checks and beneath-the-root open as the file server; O_PATH only resolves the
// name, so the check needs no read permission on the file.
bool ExistsUnder(const std::string& root, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (HasDotDotOrNul(p)) return false;
  Fd fd(OpenBeneath(root, std::string_view(CleanPath(p)).substr(1), O_PATH));
  return fd.fd >= 0;
}

}  // namespace ravlo

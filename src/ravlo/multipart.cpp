// A streaming multipart/form-data parser with a memory budget for file parts.
#include "ravlo/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ravlo/form.h"

namespace ravlo {

// The one unnamed temporary file of a request's parts beyond the memory
// budget: their contents one after another. Closed when the last part goes.
class SpillFile {
 public:
  // Takes ownership of the descriptor; the destructor closes it, so the file lives as long as the
  // parser or any spilled part still holds the shared pointer.
  explicit SpillFile(int fd) : fd_(fd) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A part's bytes: in memory, or a range of the request's temporary file.
class PartContent {
 public:
  // Clamps the read to the bytes left in the part. For example, with size 10, off 7 and n 8, only
  // 3 bytes are read. An offset at or past the end yields 0, which File::Read and ReadAll take as
  // the end. In the file case, pread may return fewer bytes than asked.
  thrift::Result<size_t> ReadAt(int64_t off, char* buf, size_t n) const {
    if (off >= size) return {0, {}};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - off));
    if (!file) {
      mem.copy(buf, n, static_cast<size_t>(off));
      return {n, {}};
    }
    ssize_t got = ::pread(file->fd(), buf, n, at + off);
    if (got < 0) return {0, thrift::Error(std::string("multipart: read temporary file: ") + std::strerror(errno))};
    return {static_cast<size_t>(got), {}};
  }

  // Holds the bytes only until the part is spilled; after that it is emptied and `size` alone
  // counts them.
  std::string mem;
  std::shared_ptr<const SpillFile> file;  // none while the bytes are in memory
  int64_t at = 0;                         // where they start in the file
  int64_t size = 0;
};

namespace {

// Each Fill appends at most this many bytes to buf_.
constexpr size_t kChunk = 64 << 10;
// Non-file values share max_memory plus this slack across the whole request.
constexpr int64_t kValueSlack = 10 << 20;

// Loops over short writes and retries after EINTR; any other failure ends the loop with an error
// that carries strerror.
thrift::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return thrift::Error(std::string("multipart: write temporary file: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Tries an O_TMPFILE, which never has a name. Failing that, it uses mkostemp and unlinks the name
// at once, so the space is freed when the descriptor closes. If the temporary directory cannot be
// found, /tmp is used.
thrift::Result<int> TempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return {fd, {}};
  std::string tmpl = (dir / "ravlo-upload-XXXXXX").string();
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return {-1, thrift::Error(std::string("multipart: temporary file: ") + std::strerror(errno))};
  ::unlink(tmpl.c_str());
  return {fd, {}};
}

// Drops trailing slashes, then keeps what follows the last slash. For example, "a/b/" becomes
// "a/b" and then "b", and "/x" becomes "x". A lone "/" (or "///") stays "/".
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads the body in chunks and hands out the bytes between boundaries.
class Parser {
 public:
  // read_ is kept by reference, so the caller's function must outlive the parser. nl_dash_ is the
  // delimiter as it appears after a part's line feed; a carriage return before it is trimmed in
  // ReadPartBody.
  Parser(const std::function<thrift::Result<size_t>(char*, size_t)>& read, std::string_view boundary,
         const MultipartLimits& limits)
      : read_(read), dash_("--" + std::string(boundary)), nl_dash_("\n" + dash_), limits_(limits) {}

  thrift::Result<std::unique_ptr<MultipartForm>> Run();

 private:
  thrift::Error Fill(bool& more);
  thrift::Error SkipPreamble();
  thrift::Result<bool> AfterBoundary();  // true when the closing boundary came
  thrift::Error ReadPartHeader(boost::beast::http::fields& header);
  thrift::Error ReadPartBody(const std::function<thrift::Error(std::string_view)>& sink);
  thrift::Error ReadPart(MultipartForm& form);
  // Moves the part's bytes from memory to the end of the request's temporary
  // file (made on first use).
  thrift::Error Spill(PartContent& content);

  static thrift::Error Malformed(std::string_view why) {
    return thrift::Error("multipart: NextPart: " + std::string(why));
  }

  const std::function<thrift::Result<size_t>(char*, size_t)>& read_;
  const std::string dash_;
  const std::string nl_dash_;
  const MultipartLimits limits_;
  std::string buf_;
  // Bytes before pos_ are consumed; Fill erases them before reading more.
  size_t pos_ = 0;  // start of the unconsumed bytes in buf_
  bool eof_ = false;
  // Both budgets are set in Run; value_budget_ is shared by all text values, and
  // file_memory_budget_ by all file parts kept in memory.
  int64_t value_budget_ = 0;
  int64_t file_memory_budget_ = 0;
  std::shared_ptr<const SpillFile> spill_;  // the request's one temporary file
  int64_t spill_end_ = 0;                   // bytes written to it
};

// On an error, the appended chunk is dropped again so buf_ keeps only real bytes. A read of 0 sets
// eof_; after that, Fill never calls read_ again and reports more as false.
thrift::Error Parser::Fill(bool& more) {
  more = false;
  if (eof_) return {};
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto [n, err] = read_(buf_.data() + old, kChunk);
  buf_.resize(old + (err ? 0 : n));
  if (err) return err;
  if (n == 0) {
    eof_ = true;
    return {};
  }
  more = true;
  return {};
}

// The opening boundary stands at the very start of the body or right after a
// line feed. The start is decided once, when enough bytes have come to tell,
// so that how the body arrives never changes where the first part begins.
thrift::Error Parser::SkipPreamble() {
  // Stays true while the buffered bytes are still a prefix of dash_. With boundary "xyz", the
  // bytes "--x" wait for more, while "--xyq" end the start check and the search for "\n--xyz"
  // begins.
  bool at_start = true;
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    if (at_start && (view.size() >= dash_.size() || eof_)) {
      if (view.starts_with(dash_)) {
        pos_ += dash_.size();
        return {};
      }
      at_start = false;
    } else if (at_start && !std::string_view(dash_).starts_with(view)) {
      at_start = false;
    }
    if (!at_start) {
      size_t at = view.find(nl_dash_);
      if (at != std::string_view::npos) {
        pos_ += at + nl_dash_.size();
        return {};
      }
      // Keep a tail that may be the start of a boundary split between reads.
      if (view.size() > nl_dash_.size()) pos_ += view.size() - nl_dash_.size();
    }
    // At end of input while still at the start, the loop runs once more, and the check above
    // decides with eof_ set.
    bool more = false;
    if (auto err = Fill(more)) return err;
    if (!more && !at_start) return Malformed("EOF");
  }
}

// After a boundary: "--" closes the body; otherwise up to kMaxPadding blanks
// and a line end open the next part. Anything else is malformed, decided on
// the bytes alone, never on how many have come so far.
thrift::Result<bool> Parser::AfterBoundary() {
  // The loop below counts at most kMaxPadding + 1 blanks, so a long run of blanks is refused
  // without scanning all of it.
  constexpr size_t kMaxPadding = 256;
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    // Bytes after the closing "--" are never read.
    if (view.starts_with("--")) return {true, {}};
    size_t i = 0;
    while (i < view.size() && i <= kMaxPadding && (view[i] == ' ' || view[i] == '\t')) ++i;
    if (i > kMaxPadding) return {false, Malformed("expecting a new Part")};
    if (i < view.size() && view[i] == '\n') {
      pos_ += i + 1;
      return {false, {}};
    }
    if (i + 1 < view.size() && view[i] == '\r' && view[i + 1] == '\n') {
      pos_ += i + 2;
      return {false, {}};
    }
    // The bytes so far may still turn into a line end or "--": only blanks, blanks then a lone CR
    // at the end, or a single "-". For example, "  \r" waits for more, but "  x" is malformed.
    bool partial = i == view.size() || (view[i] == '\r' && i + 1 == view.size()) || view == "-";
    if (!partial) return {false, Malformed("expecting a new Part")};
    bool more = false;
    if (auto err = Fill(more)) return {false, err};
    if (!more) return {false, Malformed("EOF")};
  }
}

// The block ends at the first "\n\r\n" or "\n\n", whichever comes earlier. `end` points at the
// line feed of the last header line, and `skip` covers that line feed and the blank line.
thrift::Error Parser::ReadPartHeader(boost::beast::http::fields& header) {
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    size_t end = view.find("\n\r\n");
    size_t skip = 3;
    if (size_t lf = view.find("\n\n"); lf != std::string_view::npos && lf < end) {
      end = lf;
      skip = 2;
    }
    // A blank line right after the boundary means a part with no header lines.
    if (view.substr(0, 2) == "\r\n" || view.substr(0, 1) == "\n") {  // no header lines
      pos_ += view[0] == '\r' ? 2 : 1;
      return {};
    }
    // The header block with its blank line takes at most max_part_header_bytes,
    // however much of the body has come with it.
    if (end != std::string_view::npos && static_cast<int64_t>(end + skip) > limits_.max_part_header_bytes) {
      return Malformed("part header too large");
    }
    if (end != std::string_view::npos) {
      std::string_view block = view.substr(0, end + 1);
      pos_ += end + skip;
      // Lines are split on line feeds, and a trailing CR is trimmed. A line with no colon, or one
      // that begins with a colon, makes the whole body malformed.
      while (!block.empty()) {
        size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Malformed("malformed MIME header line");
        header.insert(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
      }
      return {};
    }
    // With no block end found yet, a buffer already over the limit fails without reading further.
    if (static_cast<int64_t>(view.size()) > limits_.max_part_header_bytes) {
      return Malformed("part header too large");
    }
    bool more = false;
    if (auto err = Fill(more)) return err;
    if (!more) return Malformed("EOF");
  }
}

// Hands content to the sink in pieces as it arrives, and stops just past the delimiter.
// AfterBoundary then decides between a closing "--" and the next part.
thrift::Error Parser::ReadPartBody(const std::function<thrift::Error(std::string_view)>& sink) {
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    size_t at = view.find(nl_dash_);
    if (at != std::string_view::npos) {
      size_t data_end = at > 0 && view[at - 1] == '\r' ? at - 1 : at;
      if (auto err = sink(view.substr(0, data_end))) return err;
      pos_ += at + nl_dash_.size();
      return {};
    }
    // Everything but a tail that may begin the delimiter is content.
    size_t keep = nl_dash_.size() + 1;
    if (view.size() > keep) {
      size_t emit = view.size() - keep;
      if (auto err = sink(view.substr(0, emit))) return err;
      pos_ += emit;
    }
    bool more = false;
    if (auto err = Fill(more)) return err;
    if (!more) return Malformed("EOF");
  }
}

// Only a form-data disposition gives the part a name. Nameless parts are read and discarded. A
// part with a filename parameter, even an empty one, is a file; any other part is a text value
// charged against value_budget_.
thrift::Error Parser::ReadPart(MultipartForm& form) {
  boost::beast::http::fields header;
  if (auto err = ReadPartHeader(header)) return err;
  MediaType disposition = ParseMediaType(header["Content-Disposition"]);
  std::string name = disposition.type == "form-data" ? disposition.params["name"] : std::string();
  auto filename_it = disposition.params.find("filename");
  if (name.empty()) return ReadPartBody([](std::string_view) { return thrift::Error(); });
  if (filename_it == disposition.params.end()) {
    std::string value;
    auto err = ReadPartBody([&](std::string_view bytes) {
      value_budget_ -= static_cast<int64_t>(bytes.size());
      if (value_budget_ < 0) return thrift::Error("multipart: message too large");
      value.append(bytes);
      return thrift::Error();
    });
    if (err) return err;
    form.Value[name].push_back(std::move(value));
    return {};
  }
  auto content = std::make_shared<PartContent>();
  auto err = ReadPartBody([&](std::string_view bytes) {
    content->size += static_cast<int64_t>(bytes.size());
    // size already includes this chunk. With a budget of 100, 80 bytes in memory and a chunk of
    // 30, the size becomes 110, so the 80 bytes are spilled first and then the 30 are appended to
    // the file.
    if (!content->file && content->size <= file_memory_budget_) {
      content->mem.append(bytes);
      return thrift::Error();
    }
    if (!content->file) {
      if (auto serr = Spill(*content)) return serr;
    }
    spill_end_ += static_cast<int64_t>(bytes.size());
    return WriteAll(spill_->fd(), bytes);
  });
  if (err) return err;
  // Only parts kept in memory draw down the budget; spilled parts cost it nothing.
  if (!content->file) file_memory_budget_ -= content->size;
  auto fh = std::make_shared<FileHeader>();
  fh->Filename = filename_it->second.empty() ? std::string() : BaseName(filename_it->second);
  fh->Header = std::move(header);
  fh->Size = content->size;
  fh->content = std::move(content);
  form.File[name].push_back(std::move(fh));
  return {};
}

// Every spilled part shares the one file. Parts are read one after another, so each part's range
// runs from `at` to the end of what is written. Swapping with an empty string frees the memory,
// not just the length.
thrift::Error Parser::Spill(PartContent& content) {
  if (!spill_) {
    auto [fd, err] = TempFile();
    if (err) return err;
    spill_ = std::make_shared<const SpillFile>(fd);
  }
  content.file = spill_;
  content.at = spill_end_;
  spill_end_ += static_cast<int64_t>(content.mem.size());
  if (auto err = WriteAll(spill_->fd(), content.mem)) return err;
  std::string().swap(content.mem);
  return {};
}

// The part count is checked before each part is read. With max_parts 2, two parts are read, and a
// third boundary that is not the closing one fails. The form is returned only after the closing
// boundary.
thrift::Result<std::unique_ptr<MultipartForm>> Parser::Run() {
  value_budget_ = limits_.max_memory + kValueSlack;
  file_memory_budget_ = limits_.max_memory;
  auto form = std::make_unique<MultipartForm>();
  if (auto err = SkipPreamble()) return {nullptr, err};
  for (int64_t parts = 0;; ++parts) {
    auto [done, err] = AfterBoundary();
    if (err) return {nullptr, err};
    if (done) return {std::move(form), {}};
    if (parts >= limits_.max_parts) return {nullptr, thrift::Error("multipart: message too large")};
    if (auto perr = ReadPart(*form)) return {nullptr, perr};
  }
}

// One parameter value: a token or a quoted string with backslash escapes.
size_t ParamValue(std::string_view s, std::string& out) {
  if (!s.empty() && s.front() == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out.push_back(s[i]);
    }
    return std::min(s.size(), i + 1);
  }
  size_t i = 0;
  while (i < s.size() && s[i] != ';' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  out.assign(s.substr(0, i));
  return i;
}

}  // namespace

// Advances by what was read; a failing read adds 0.
thrift::Result<size_t> File::Read(char* buf, size_t n) {
  auto r = content_->ReadAt(pos_, buf, n);
  pos_ += static_cast<int64_t>(r.value);
  return r;
}

// Sizes the result to the bytes left, then shrinks it to what was actually read if a read comes up
// short.
thrift::Result<std::string> File::ReadAll() {
  std::string out(static_cast<size_t>(std::max<int64_t>(0, content_->size - pos_)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto [n, err] = Read(out.data() + got, out.size() - got);
    if (err) return {{}, err};
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return {std::move(out), {}};
}

int64_t File::Size() const { return content_->size; }

// An empty part yields empty bytes with no error. A part in memory shares ownership of its
// PartContent, so the bytes live as long as they are used. For a spilled part, with a 4096-byte
// page and `at` 10000, the map starts at 8192 and the view begins 1808 bytes into it.
thrift::Result<pelkit::util::SharedBytes> FileHeader::Bytes() const {
  if (!content || content->size == 0) return {{}, {}};
  if (!content->file) return {pelkit::util::SharedBytes(content, content->mem), {}};
  // A mapping starts on a page: the part's range is mapped from the page it begins in.
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t skip = content->at % page;
  const size_t len = static_cast<size_t>(content->size + skip);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, content->file->fd(), content->at - skip);
  if (p == MAP_FAILED) {
    return {{}, thrift::Error(std::string("multipart: map temporary file: ") + std::strerror(errno))};
  }
  std::shared_ptr<const void> owner(p, [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  std::string_view bytes(static_cast<const char*>(p) + skip, static_cast<size_t>(content->size));
  return {pelkit::util::SharedBytes::Mapped(std::move(owner), bytes), {}};
}

thrift::Result<std::unique_ptr<MultipartForm>> ParseMultipart(
    const std::function<thrift::Result<size_t>(char*, size_t)>& read, std::string_view boundary,
    const MultipartLimits& limits) {
  // Boundaries of 1 to 70 bytes are accepted.
  if (boundary.empty() || boundary.size() > 70) {
    return {nullptr, thrift::Error("multipart: invalid boundary")};
  }
  Parser parser(read, boundary, limits);
  return parser.Run();
}

// An empty type gives an empty MediaType with no parameters. Keys are lowercased. The first plain
// value of a repeated key is kept. A parameter without '=' ends the parsing.
MediaType ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string type = Lower(TrimSpace(value.substr(0, semi)));
  if (type.empty()) return mt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    if (!rest.empty() && rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = Lower(TrimSpace(rest.substr(0, eq)));
    rest = TrimSpace(rest.substr(eq + 1));
    std::string val;
    rest.remove_prefix(ParamValue(rest, val));
    if (key.size() > 1 && key.back() == '*') {  // RFC 2231: charset'language'percent-encoded
      key.pop_back();
      size_t q1 = val.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : val.find('\'', q1 + 1);
      // An extended value without two apostrophes, or one that fails to decode, is skipped.
      if (q2 == std::string::npos) continue;
      auto decoded = PathUnescape(std::string_view(val).substr(q2 + 1));
      if (decoded.err) continue;
      mt.params[key] = std::move(decoded.value);  // the extended form wins
      continue;
    }
    if (!key.empty()) mt.params.emplace(std::move(key), std::move(val));
    // After a plain value, anything up to the next ';' is dropped.
    size_t next = rest.find(';');
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  mt.type = std::move(type);
  return mt;
}

}  // namespace ravlo

// multipart/form-data bodies: the parsed form with its text fields and files.
// File contents beyond a memory budget are kept in one unnamed temporary file
// per body, so a body takes at most one descriptor and no more disk than its
// own length.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

class PartContent;

// An opened uploaded file: read from the start, or taken whole.
class File {
 public:
  explicit File(std::shared_ptr<const PartContent> content) : content_(std::move(content)) {}
  // Reads up to `n` bytes; 0 at the end.
  thrift::Result<size_t> Read(char* buf, size_t n);
  // Everything not read yet.
  thrift::Result<std::string> ReadAll();
  int64_t Size() const;

 private:
  std::shared_ptr<const PartContent> content_;
  int64_t pos_ = 0;
};

// One uploaded file of a multipart form.
struct FileHeader {
  std::string Filename;               // the declared name, without directories
  boost::beast::http::fields Header;  // the part's own header lines
  int64_t Size = 0;
  std::shared_ptr<const PartContent> content;

  // A reader of the content from its start.
  std::unique_ptr<File> Open() const { return std::make_unique<File>(content); }
  // The whole content without copying it (a file kept on disk is mapped).
  thrift::Result<pelkit::util::SharedBytes> Bytes() const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>, std::less<>> Value;
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>, std::less<>> File;
};

// Limits of one multipart body. Text fields share `max_memory` plus 10 MiB;
// file contents stay in memory up to `max_memory` together, the rest goes to
// the body's temporary file (removed when the last reference goes).
struct MultipartLimits {
  int64_t max_memory = 32 << 20;
  int64_t max_parts = 1000;
  int64_t max_part_header_bytes = 16 << 10;
};

// Reads the body through `read` (0 at its end) and parses it as multipart with
// the boundary. Errors: "multipart: NextPart: ..." for a malformed body,
// "multipart: message too large" when the text fields exceed their budget.
thrift::Result<std::unique_ptr<MultipartForm>> ParseMultipart(
    const std::function<thrift::Result<size_t>(char*, size_t)>& read, std::string_view boundary,
    const MultipartLimits& limits = {});

// The media type of a Content-Type value in lower case and its parameters
// (names in lower case, quoted values unescaped); an unparsable value gives an
// empty type.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
MediaType ParseMediaType(std::string_view value);

}  // namespace ravlo

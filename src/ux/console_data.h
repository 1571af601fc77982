// The data behind the console's pages: the file list by page or by name prefix
// (the "/filedata" JSON), the data files with their fragmentation figures, and
// one defragmentation at a time. The storage engine is reached only through
// the storage hook slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/hooks.h"

namespace ux {

// One listed file.
struct FileBean {
  int64_t Id = 0;
  std::string Name;
  std::string Time;  // "2006-01-02 15:04:05", local time
  int64_t Size = 0;
};

// One page of the file list.
struct FilePage {
  int64_t CurrentNum = 0;
  int64_t ClientPort = 0;
  std::string RevProxy;
  std::string CliProtocol;
  int64_t TotalNum = 0;
  std::vector<FileBean> FS;
};

// The most files one page lists; larger page sizes are taken as this one.
inline constexpr int64_t kMaxPageCount = 1000;

// Where the file page shows stored files.
struct ClientInfo {
  std::string revProxy;  // "imgViewingRevProxy" when it is a URL (read afresh from the file)
  std::string protocol;  // otherwise "http://" or "https://"
  int64_t port = 0;      // and the client file service's port
};
ClientInfo webclientInfo();

// A page, none, or the store's failure.
using PageOutcome = sys::Outcome<std::optional<FilePage>>;

// Page `page` (1 when 0 or less) of `count` files by path id downward from the
// highest id, or from below `lastId` when it is positive and within the page.
// None when the arithmetic overflows, the page starts at no id, or nothing is
// listed.
PageOutcome searchByPage(int64_t page, int64_t count, int64_t lastId);
// Every file whose path begins with `prefix`, highest id first; none for an
// empty prefix or no match.
PageOutcome searchByPrev(std::string_view prefix);
// The JSON text of a page: keys in the order of the records above, no white space.
std::string filePageJson(const FilePage& page);

// A decimal integer form value; anything else (overflow included) counts as 0.
int64_t formInt(std::string_view text);

// One data file on the fragmentation page.
struct FragmentBean {
  std::string Name;
  std::string Time;  // modification time, "2006-01-02 15:04:05" local
  int Status = 0;    // 1 analysed, 2 may not be defragmented, 0 analysis failed
  int64_t FragmentSize = 0;
  int64_t FileSize = 0;
};
// The data files under `dir` (depth first; names that are not data-file ids,
// and files without records, left out), latest first.
std::vector<FragmentBean> fragmentList(const std::string& dir);

// True when `node` names a data file: canonical Base58 of an id whose check
// byte is right.
bool validNodeName(std::string_view node);

// Defragments the data file `node` unless one defragmentation already runs
// here; the JSON answer ("" for an empty name).
std::string defragNode(std::string_view node);

}  // namespace ux

// The data behind the console's pages: file lists, data files, defragmentation.
#include "ux/console_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pelkit/base58/base58.h"
#include "pelkit/util/decimal.h"
#include "sys/conf.h"
#include "sys/confile.h"
#include "util/addr.h"
#include "util/nodeid.h"
#include "util/timefmt.h"
#include "ux/api_json.h"

namespace ux {

namespace {

// Set while a defragmentation started here runs.
std::atomic_flag defragRunning = ATOMIC_FLAG_INIT;

// Reads webclientInfo afresh for every page, so a changed reverse proxy setting shows on the next
// listing. Each record's timestamp is formatted here, and the records keep the store's order.
FilePage pageOf(int64_t current, int64_t total, const std::vector<sys::PathBean>& list) {
  ClientInfo client = webclientInfo();
  FilePage page;
  page.CurrentNum = current;
  page.ClientPort = client.port;
  page.RevProxy = std::move(client.revProxy);
  page.CliProtocol = std::move(client.protocol);
  page.TotalNum = total;
  page.FS.reserve(list.size());
  for (const sys::PathBean& b : list) {
    page.FS.push_back({b.Id, b.Path, util::TimestrampFormat(b.Timestramp), b.Size});
  }
  return page;
}

}  // namespace

ClientInfo webclientInfo() {
  // A reverse proxy URL in the freshly read configuration wins. It leaves the protocol empty and
  // the port 0, so the page builds links from the proxy alone.
  if (std::optional<sys::ConfBean> conf = sys::GetConfg(); conf && util::IsURL(conf->ImgViewingRevProxy)) {
    return {conf->ImgViewingRevProxy, "", 0};
  }
  const bool tls = !sys::Conf.Ssl_crt.empty() && !sys::Conf.Ssl_crt_key.empty();
  return {"", tls ? "https://" : "http://", sys::ClientPort};
}

int64_t formInt(std::string_view text) { return pelkit::util::ParseInt64(text).value_or(0); }

// Worked example: seq 100, page 3, count 10 gives skipped 20 and start 80. With lastId 50, start
// becomes 49. A lastId above start is ignored. TotalNum comes from sys::Count(), not from seq.
PageOutcome searchByPage(int64_t page, int64_t count, int64_t lastId) {
  if (count <= 0) return {};
  count = std::min(count, kMaxPageCount);
  const int64_t seq = sys::Seq();
  if (page <= 0) page = 1;
  int64_t skipped = 0, start = 0;
  // Overflow of (page-1)*count or of seq minus that product yields no page rather than a wrapped
  // start.
  if (__builtin_mul_overflow(page - 1, count, &skipped) || __builtin_sub_overflow(seq, skipped, &start)) {
    return {};
  }
  if (start <= 0) return {};
  if (lastId > 0 && lastId <= start) start = lastId - 1;
  sys::Outcome<std::vector<sys::PathBean>> list = sys::FindLimit(start, count);
  if (list.err) return {std::nullopt, list.err};
  if (list.value.empty()) return {};
  return {pageOf(page, sys::Count(), list.value), nullptr};
}

PageOutcome searchByPrev(std::string_view prefix) {
  if (prefix.empty()) return {};
  sys::Outcome<std::vector<sys::PathBean>> list = sys::FindLike(prefix);
  if (list.err) return {std::nullopt, list.err};
  if (list.value.empty()) return {};
  // TotalNum here is the number of matches, and the page number is always 1.
  FilePage page = pageOf(1, static_cast<int64_t>(list.value.size()), list.value);
  // Stable, so records with equal ids keep the store's order.
  std::stable_sort(page.FS.begin(), page.FS.end(), [](const FileBean& a, const FileBean& b) { return a.Id > b.Id; });
  return {std::move(page), nullptr};
}

std::string filePageJson(const FilePage& page) {
  nlohmann::ordered_json fs = nlohmann::ordered_json::array();
  for (const FileBean& f : page.FS) {
    nlohmann::ordered_json b;
    b["Id"] = f.Id;
    b["Name"] = f.Name;
    b["Time"] = f.Time;
    b["Size"] = f.Size;
    fs.push_back(std::move(b));
  }
  nlohmann::ordered_json j;
  j["CurrentNum"] = page.CurrentNum;
  j["ClientPort"] = page.ClientPort;
  j["RevProxy"] = page.RevProxy;
  j["CliProtocol"] = page.CliProtocol;
  j["TotalNum"] = page.TotalNum;
  j["FS"] = std::move(fs);
  // Compact output (indent -1). Invalid UTF-8 in a name is replaced rather than making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool validNodeName(std::string_view node) {
  std::optional<int64_t> id = pelkit::base58::DecodeForInt64(node);
  // Decoding then re-encoding must give back the same text, which rejects non-canonical spellings
  // of the same id. The empty check keeps "" from passing even if it decodes.
  return id && !node.empty() && pelkit::base58::EncodeForInt64(*id) == node && util::CheckNodeId(*id);
}

std::vector<FragmentBean> fragmentList(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<FragmentBean> out;
  std::error_code ec;
  // Any error from the iterator ends the walk quietly, keeping what was gathered so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    const std::string name = it->path().filename().string();
    const std::string full = it->path().string();
    if (!validNodeName(name) || sys::IsEmptyBigFile(full)) continue;
    FragmentBean bean;
    bean.Name = name;
    struct stat st {};
    // A failed stat ends the walk; files already listed are still sorted and returned.
    if (::stat(full.c_str(), &st) != 0) break;
    // Builds nanoseconds since the epoch from the modification time, as TimestrampFormat takes
    // them.
    bean.Time = util::TimestrampFormat(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    bean.FileSize = static_cast<int64_t>(st.st_size);
    sys::Outcome<sys::FragBean> frag = sys::FragAnalysis(name);
    if (!frag.err) {
      bean.Status = 1;
      // Fragmented bytes are the file size minus the live size plus the removed size; for example
      // 1000 - 700 + 50 = 350.
      bean.FragmentSize = bean.FileSize - frag.value.ActualSize + frag.value.RmSize;
    } else if (frag.err->Equal(sys::ERR_DEFRAG_FORBID)) {
      bean.Status = 2;
    }
    out.push_back(std::move(bean));
  }
  // The fixed-width time format sorts as text in time order, newest first. Status 0 entries stay
  // listed with FragmentSize 0.
  std::stable_sort(out.begin(), out.end(), [](const FragmentBean& a, const FragmentBean& b) { return a.Time > b.Time; });
  return out;
}

std::string defragNode(std::string_view node) {
  // The flag is taken before the name is checked, so even an empty or invalid name is refused
  // while another defragmentation runs.
  if (defragRunning.test_and_set()) return statusFalse("The system is defragmenting");
  struct Release {
    ~Release() { defragRunning.clear(); }
  } release;
  if (node.empty()) return "";
  if (!validNodeName(node)) return statusFalse(sys::ERR_PARAMS->info);
  sys::ERROR err = sys::DefragAndCover(node);
  return err ? statusFalse(err->info) : statusTrue();
}

}  // namespace ux

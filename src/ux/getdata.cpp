// Names, queries and the choice of conversion for a stored file.
#include "ux/getdata.h"

#include "ravlo/form.h"
#include "sys/conf.h"
#include "sys/hooks.h"
#include "ux/imgquery.h"
#include "ux/markdown.h"
#include "ux/mime.h"

namespace ux {

namespace {

// The stored bytes of `name`: the one place that calls the storage read hook.
// A failed read keeps the store's error: it is never answered as "absent".
FileData readStored(std::string_view name, sys::DecodeTarget* to) {
  sys::Outcome<pelkit::util::SharedBytes> read = to ? sys::GetDataTo(name, *to) : sys::GetData(name);
  FileData d;
  d.err = read.err;
  if (d.err) return d;
  d.bytes = std::move(read.value);
  if (d.bytes.empty()) d.err = sys::ERR_NOTEXIST;
  return d;
}

// Markdown: rest is 'flag[/mode[/charset]]'.
void renderMarkdown(FileData& d, std::string_view rest, int clientFd) {
  std::string_view flag = rest;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    flag = rest.substr(0, slash);
    auto [mode, charsetRest] = getmode(rest.substr(slash + 1));
    std::string asMode("?");
    asMode.append(mode);
    d.contentType = contentType(asMode, charsetRest);
  } else {
    d.contentType = contentType("?html", {});
  }
  d.bytes = md2html(d.bytes, flag, clientFd);
}

// Applies the query (with its '?') to the stored bytes in `d`.
void convert(FileData& d, std::string_view name, std::string_view query, int clientFd) {
  if (query.empty()) {
    d.contentType = extensionType(name);
    return;
  }
  auto [mode, rest] = getmode(query);
  if (mode == "?mode" || mode == "?imageView" || mode == "?imageView2") {
    d.bytes = transcode(d.bytes, parseUriToImagemode(query));
  } else if (mode == "?md2html") {
    renderMarkdown(d, rest, clientFd);
  } else {
    d.contentType = contentType(mode, rest);
  }
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view name) {
  thrift::Result<std::string> r = ravlo::QueryUnescape(name);
  if (r.err) return std::nullopt;
  return std::move(r.value);
}

FileData getData(std::string_view uri, sys::DecodeTarget* to, int clientFd) {
  if (uri.size() <= 1) return {};
  return getDataByName(uri.substr(1), to, clientFd);
}

FileData getDataByName(std::string_view arg, sys::DecodeTarget* to, int clientFd) {
  std::string_view rawName = arg;
  std::string_view query;
  size_t mark = arg.find('?');
  if (mark != std::string_view::npos && mark > 0) {
    rawName = arg.substr(0, mark);
    query = arg.substr(mark);
  }
  // Most names hold nothing to unescape: no copy for them.
  std::string_view name = rawName;
  std::optional<std::string> unescaped;
  if (rawName.find_first_of("%+") != std::string_view::npos) {
    unescaped = queryUnescape(rawName);
    if (unescaped) name = *unescaped;
  }
  FileData d = readStored(name, to);
  if (d.err == sys::ERR_NOTEXIST && sys::Conf.SLASH && !arg.starts_with('/')) {
    std::string slashed("/");
    slashed.append(arg);
    return getDataByName(slashed, to, clientFd);
  }
  if (d.err) return d;
  const char* stored = d.bytes.data();
  convert(d, name, query, clientFd);
  d.counted = to != nullptr && d.bytes.data() == stored;
  return d;
}

}  // namespace ux

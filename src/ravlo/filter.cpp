// Filters and their intercepts.
#include "ravlo/filter.h"

#include <re2/re2.h>

#include "quillo/logger/logger.h"

namespace ravlo {
namespace {

// The context intercept as a (writer, request) intercept with a fresh context.
Filter::PlainIntercept Plain(Intercept fn) {
  // Each call builds a fresh context on the stack with no WebSocket, so nothing a handler leaves
  // in its context carries over to the next request.
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    HttpContext ctx(&w, &r);
    return fn(ctx);
  };
}

}  // namespace

Filter::Filter() = default;
Filter::~Filter() = default;

// The exclusive lock covers both the duplicate check and the append, so two concurrent adds of one
// pattern cannot both succeed; duplicates are found by exact text.
thrift::Error Filter::AddIntercept(std::string_view pattern, Intercept fn) {
  std::unique_lock lk(mu_);
  for (const Match& m : matchMap_) {
    if (m.pattern == pattern) {
      logger::Error("Duplicate matching[", pattern, "]");
      return thrift::Error("Duplicate matching[" + std::string(pattern) + "]");
    }
  }
  RE2::Options opts;
  // Compile errors are not printed; a pattern that fails keeps its slot with a null expression, so
  // processGlobal skips it and a later add of the same text is still a duplicate.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) re.reset();
  matchMap_.push_back(Match{std::string(pattern), std::move(re), Plain(std::move(fn))});
  return {};
}

// The key is the text after the last dot: "x.png", ".png" and "png" all store "png". Keys add up
// across calls, while the single handler is replaced.
void Filter::AddSuffixIntercept(const std::vector<std::string>& suffixes, Intercept fn) {
  for (const std::string& s : suffixes) {
    size_t dot = s.rfind('.');
    suffixMap_.Put(dot == std::string::npos ? s : s.substr(dot + 1), 1);
  }
  std::unique_lock lk(mu_);
  suffixHandler_ = Plain(std::move(fn));
}

void Filter::AddPageNotFoundIntercept(Intercept fn) {
  std::unique_lock lk(mu_);
  notFoundhandler_ = Plain(std::move(fn));
}

bool Filter::HasNotFound() const {
  std::shared_lock lk(mu_);
  return static_cast<bool>(notFoundhandler_);
}

// False both when no handler is set and when the handler declines the request.
bool Filter::RunNotFound(ResponseWriter& w, Request& r) const {
  std::shared_lock lk(mu_);
  return notFoundhandler_ && notFoundhandler_(w, r);
}

// "/a/b.png" looks up "png"; a path without a dot never matches, and "/a.b/c" looks up "b/c".
bool Filter::RunSuffix(ResponseWriter& w, Request& r, std::string_view path) const {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || !suffixMap_.Has(path.substr(dot + 1))) return false;
  std::shared_lock lk(mu_);
  return suffixHandler_ && suffixHandler_(w, r);
}

bool Filter::HasMatches() const {
  std::shared_lock lk(mu_);
  return !matchMap_.empty();
}

// Intercepts run in registration order while the shared lock is held, so an intercept must not
// call the Add methods of this filter.
bool Filter::processGlobal(ResponseWriter& w, Request& r, std::string_view path) const {
  std::shared_lock lk(mu_);
  for (const Match& m : matchMap_) {
    if (m.re && matchString(*m.re, path) && m.fn(w, r)) return true;
  }
  return false;
}

std::shared_ptr<Filter> NewFilter() { return std::make_shared<Filter>(); }

// PartialMatch finds the expression anywhere in the text; anchors such as "^/api" are needed to
// match from the start.
bool matchString(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace ravlo

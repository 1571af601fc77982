// The HTTP upload, delete and rename API.
#include "ux/upload.h"

#include "ravlo/form.h"
#include "ravlo/origin.h"
#include "sys/conf.h"
#include "sys/hooks.h"
#include "ux/api_json.h"
#include "ux/console_auth.h"
#include "ux/console_http.h"

namespace ux {

namespace {

// The name given after the route ("/append/" and "/delete/" are 8 characters),
// exactly as sent: from the target's path, also when the target is an
// absolute URL.
std::string nameInUri(ravlo::HttpContext& ctx) {
  std::string_view uri = ravlo::OriginFormTarget(ctx.Request());
  return uri.size() > 8 ? std::string(uri.substr(8)) : std::string();
}

// Decoded as a URL query component; the text as received when that fails.
std::string unescaped(const std::string& text) {
  thrift::Result<std::string> r = ravlo::QueryUnescape(text);
  // A decoding failure keeps the raw text instead of rejecting the request.
  return r.err ? text : r.value;
}

}  // namespace

void appendHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    // allowChange sends the refusal itself, so the handler only has to return.
    if (!allowChange(ctx, Refusal::kJson)) return;
    auto upload = ctx.FormFile("file");
    // A missing or unreadable file part is answered with the error text and status 200.
    if (upload.err) {
      (void)ctx.ResponseBytes(200, upload.err.Text());
      return;
    }
    thrift::Result<std::string> content = upload.file->ReadAll();
    if (content.err) {
      answerJson(ctx, apiFailure(sys::ERR_UNDEFINED));
      return;
    }
    // The size is checked only after the whole part has been read into memory.
    if (static_cast<int64_t>(content.value.size()) > sys::DataMaxsize) {
      answerJson(ctx, apiFailure(sys::ERR_OVERSIZE));
      return;
    }
    // The name is chosen in this order: the form's "filename" (URL-decoded), then the path after
    // the route (as sent, not decoded), then the file name in the part's header.
    std::string name = ctx.PostParam("filename");
    if (!name.empty()) {
      name = unescaped(name);
    } else if (name = nameInUri(ctx); name.empty()) {
      name = upload.header->Filename;
    }
    // Empty content or a missing name gives an empty 200 answer and stores nothing.
    if (content.value.empty() || name.empty()) {
      answerEmpty(ctx, 200);
      return;
    }
    sys::Outcome<int64_t> stored = sys::AppendData(name, content.value, sys::Compress);
    answerJson(ctx, stored.err ? apiFailure(stored.err)
                               : appendOk(name, static_cast<int64_t>(content.value.size())));
  });
}

void deleteHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    // The method is checked before the login check, so a wrong method gets 405 even without a
    // session.
    if (!ravlo::EqualFold(ctx.Request().Method(), "DELETE")) {
      answerEmpty(ctx, 405);
      return;
    }
    if (!allowChange(ctx, Refusal::kJson)) return;
    // Unlike in appendHandler, the form's name is used here without URL decoding.
    std::string name = ctx.PostParam("filename");
    if (name.empty()) name = nameInUri(ctx);
    if (name.empty()) {
      answerEmpty(ctx, 200);
      return;
    }
    sys::ERROR err = sys::DelData(name);
    answerJson(ctx, err ? apiFailure(err) : deleteOk(name));
  });
}

void renameHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    if (!allowChange(ctx, Refusal::kJson)) return;
    const std::string path = unescaped(ctx.PostParamTrimSpace("path"));
    const std::string newpath = unescaped(ctx.PostParamTrimSpace("newpath"));
    // The comparison is made after trimming and decoding, so a path renamed to itself is refused
    // as a parameter error.
    if (path.empty() || newpath.empty() || path == newpath) {
      answerJson(ctx, apiFailure(sys::ERR_PARAMS));
      return;
    }
    sys::ERROR err = sys::Modify(path, newpath);
    answerJson(ctx, err ? apiFailure(err) : statusTrue());
  });
}

}  // namespace ux

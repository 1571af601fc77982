// The HTTP upload, delete and rename API: "/append/" stores a multipart upload,
// "/delete/" (method DELETE) removes a file, "/rename" gives a file a new path.
// Each answers a short JSON text; only administrators change anything.
#pragma once

#include "ravlo/context.h"

namespace ux {

void appendHandler(ravlo::HttpContext& ctx);  // "/append/"
void deleteHandler(ravlo::HttpContext& ctx);  // "/delete/"
void renameHandler(ravlo::HttpContext& ctx);  // "/rename"

}  // namespace ux

// The console's route handlers: login, accounts, language, the pages, the
// toolkit files, the data endpoints, reading stored files, and the monitor.
#pragma once

#include "ravlo/context.h"

namespace ux {

void loginHandler(ravlo::HttpContext& ctx);    // "/login"
void initHandler(ravlo::HttpContext& ctx);     // "/init" and "/"
void langHandler(ravlo::HttpContext& ctx);     // "/lang"
void aboutHandler(ravlo::HttpContext& ctx);    // "/about"
void cssHandler(ravlo::HttpContext& ctx);      // "/bootstrap.css"
void jsHandler(ravlo::HttpContext& ctx);       // "/bootstrap.min.js"
void readHandler(ravlo::HttpContext& ctx);     // "/r/"
void fileHtml(ravlo::HttpContext& ctx);        // "/file"
void fragmentHtml(ravlo::HttpContext& ctx);    // "/fragment"
void defragData(ravlo::HttpContext& ctx);      // "/defrag"
void fileDataHandler(ravlo::HttpContext& ctx); // "/filedata"
void monitorHtml(ravlo::HttpContext& ctx);     // "/monitor"

}  // namespace ux

// The console's built-in files: the page texts and scripts of html/ and the
// Bootstrap stylesheet and script, embedded into the program at build time.
#pragma once

#include <string_view>

namespace ux {

// The bytes of the built-in file `name` ("login_en.html", "bootstrap.css");
// empty when there is none. The bytes live as long as the program.
std::string_view asset(std::string_view name);

}  // namespace ux

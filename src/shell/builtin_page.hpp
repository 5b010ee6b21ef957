#pragma once
// A small page of the shell's own, served on the app's origin until the status page's table is
// wired in: it shows the runtime's status through the page-side API object.

#include <string_view>

#include "shell/shell.hpp"

namespace brenvo::shell {

AppResponse builtin_page_response(std::string_view path);

}  // namespace brenvo::shell

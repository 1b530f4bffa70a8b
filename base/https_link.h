// The one test of a web address the installer hands on (to the shell, to a
// stored setting).
#pragma once

#include <string_view>

// Whether `link` is an https address: "https://" in any case, then a host
// (something other than "/" right after the scheme). A file, a folder or any
// other scheme (plain http included) is not. What follows the host is not
// looked at: a caller that keeps or passes the text on checks what it needs.
bool IsHttpsLink(std::string_view link);

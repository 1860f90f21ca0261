#pragma once

#include <string>

namespace morvane {

// An owned copy of a NUL-terminated text from libsigrok: "unknown" for a null
// pointer or text that is not valid UTF-8.
std::string cstr_or_unknown(const char* text);

}  // namespace morvane

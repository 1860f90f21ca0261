/*
 * Copies a C string from libsigrok, substituting "unknown" when it is null or invalid UTF-8.
 */
#include "c_text.h"

#include "text.h"

namespace morvane {

std::string cstr_or_unknown(const char* text) {
    if (text == nullptr || !morvane_common::is_valid_utf8(text))
        return "unknown";
    return text;
}

}  // namespace morvane

#pragma once

#include <string>
#include <string_view>

// ISO 8859-1 (one char per byte) to UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

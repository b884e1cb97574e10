#pragma once
// The page, media, report logo and sample recordings compiled into the program.
#include <string>

// The bytes of the named file, or null when there is no such entry.
const std::string* embedded_asset(const std::string& name);

#pragma once
// The process environment as UTF-8 text: folder names in HOME, USERPROFILE,
// ZQW_DATA and ZQW_BASE may hold letters beyond ASCII.

// The value of the variable `name`, or null when it is not set. The text
// stays valid until the process ends.
const char* env_text(const char* name);

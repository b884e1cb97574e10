#pragma once
// The two services of the operating system that start-up needs.
#include <string>

// The folder of the running program file, or "." when it cannot be told.
std::string exe_dir();
// Opens the user's browser on http://127.0.0.1:PORT/. The result is not
// checked: the banner names the address for the user to follow.
void open_browser(int port);

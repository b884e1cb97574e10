#pragma once
// The broken-down local time of a moment, for time stamps in file names,
// file headers and log lines.
#include <ctime>

std::tm local_time(std::time_t t);

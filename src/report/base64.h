#pragma once
// Base64 text of bytes (standard alphabet, "=" padding, no line breaks), as
// the page's data URLs need it.
#include <cstdint>
#include <string>
#include <vector>

std::string base64_encode(const std::vector<uint8_t>& data);

#pragma once
// UTF-8 <-> UTF-16 for the Windows files: the program's text is UTF-8, the
// wide Windows APIs take and give UTF-16. Never the ANSI code page.
#include <string>

std::wstring utf16_from_utf8(const std::string& utf8);
std::string utf8_from_utf16(const std::wstring& utf16);

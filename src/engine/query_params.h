#pragma once
// Request parameters: name -> URL-decoded value, ordered by byte comparison.
// Reading an absent name through operator[] inserts an empty value; the routes
// and the settings reader rely on that, so an absent key reads as "".
#include <map>
#include <string>

using QueryParams = std::map<std::string, std::string>;

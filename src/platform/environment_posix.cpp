/*
 * Hands over the C library's own text pointer, with no conversion.
 */
#include "platform/environment.h"

#include <cstdlib>

const char* env_text(const char* name) { return std::getenv(name); }

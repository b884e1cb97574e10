#include "engine/recording_readers.h"

#include <filesystem>
#include <fstream>
#include <iterator>

bool read_file(const std::string& path, std::string& out) {
    // A folder opens as a stream on some systems; it is not a file to read.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

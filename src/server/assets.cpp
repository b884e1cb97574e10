/*
 * Finds compiled-in files by name, in a map copied from the block table on the first call.
 */
#include "server/assets.h"

#include <cstddef>
#include <map>

struct EmbeddedBlock {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedBlock embedded_blocks[];
extern const std::size_t embedded_block_count;

const std::string* embedded_asset(const std::string& name) {
    // Built once even if threads race here, then never changed: lookups need no lock and returned
    // pointers stay valid.
    static const std::map<std::string, std::string> assets = [] {
        std::map<std::string, std::string> m;
        // A repeated name keeps the last block.
        for (std::size_t i = 0; i < embedded_block_count; ++i)
            m[embedded_blocks[i].name] =
                std::string(reinterpret_cast<const char*>(embedded_blocks[i].data), embedded_blocks[i].size);
        return m;
    }();
    auto it = assets.find(name);
    return it == assets.end() ? nullptr : &it->second;
}

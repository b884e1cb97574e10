// Loaded into the program with LD_PRELOAD by the import tests: the rename
// that would put an imported recording under its real name never returns,
// so the test can end the program while the import's write is in progress,
// however slow or fast the machine, instead of trying to catch that moment.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool is_import_going_in_place(const char* from, const char* to) {
    return from && to && std::strstr(from, ".csv.part") && std::strstr(to, "/recordings/imported_");
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (is_import_going_in_place(from, to))
        for (;;) pause();
    using Rename = int (*)(const char*, const char*);
    static const Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}

// load_recording on a file holding the input: either import format, whole.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/recording_readers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const zqw_fuzz::ScratchFile scratch("_recording.txt");
    const std::string& path = scratch.path;
    zqw_fuzz::write_bytes(path, data, size);
    try {
        const LoadedRecording rec = load_recording(path);
        ZQW_FUZZ_CHECK(!rec.rr_only || rec.rr.size() >= 3);
    } catch (const std::exception&) {
        // A refused file (an RR total that cannot make a signal, a field that
        // is no number): the batch job records it and goes on.
    }
    return 0;
}

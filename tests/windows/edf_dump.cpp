// Reads an EDF+ file with EDFlib and prints what a reader sees in it, one
// fact per line, so that two exports can be compared as text:
//   type, signals, records, record duration, the signal's label, rate,
//   physical and digital range, dimension, every digital sample (as a
//   checksum and a count) and every annotation.
// Usage: edf_dump FILE.edf. Exit code 1 when EDFlib refuses the file.
#include <edflib.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: edf_dump FILE.edf\n");
        return 2;
    }
    edf_hdr_struct hdr{};
    if (edfopen_file_readonly(argv[1], &hdr, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        std::printf("refused %d\n", hdr.filetype);
        return 1;
    }
    std::printf("filetype %d\nsignals %d\nrecords %lld\nrecord_duration %lld\n", hdr.filetype, hdr.edfsignals,
                hdr.datarecords_in_file, hdr.datarecord_duration);
    for (int s = 0; s < hdr.edfsignals; ++s) {
        const edf_param_struct& p = hdr.signalparam[s];
        std::printf("signal %d label '%s' samples_per_record %d physical %g..%g digital %d..%d dimension '%s'\n", s,
                    p.label, p.smp_in_datarecord, p.phys_min, p.phys_max, p.dig_min, p.dig_max, p.physdimension);
        std::vector<int> digital(static_cast<size_t>(p.smp_in_file));
        int got = edfread_digital_samples(hdr.handle, s, static_cast<int>(digital.size()), digital.data());
        uint64_t sum = 1469598103934665603ull;  // FNV-1a over the samples
        for (int i = 0; i < got; ++i)
            sum = (sum ^ static_cast<uint32_t>(digital[static_cast<size_t>(i)])) * 1099511628211ull;
        std::printf("signal %d read %d of %lld fnv %016" PRIx64 "\n", s, got, p.smp_in_file, sum);
    }
    for (long long i = 0; i < hdr.annotations_in_file; ++i) {
        edf_annotation_struct a{};
        if (edf_get_annotation(hdr.handle, static_cast<int>(i), &a) == 0)
            std::printf("annotation %lld '%s'\n", a.onset, a.annotation);
    }
    edfclose_file(hdr.handle);
    return 0;
}

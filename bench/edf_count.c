/* Reads an EDF+ file with EDFlib and prints, as one JSON line, the number of
   samples of its first signal, the digital values' checksum over the first
   `n` samples (n from the command line, 0 = all), and every annotation's
   onset (s) and text. Used by bench/soak_live.py to check an export. */
#include <edflib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: edf_count file.edf [n]\n");
        return 2;
    }
    struct edf_hdr_struct hdr;
    if (edfopen_file_readonly(argv[1], &hdr, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        fprintf(stderr, "EDFlib could not open %s (error %d)\n", argv[1], hdr.filetype);
        return 1;
    }
    long long total = hdr.signalparam[0].smp_in_file;
    long long n = argc > 2 ? atoll(argv[2]) : 0;
    if (n <= 0 || n > total) n = total;
    int* buf = malloc(sizeof(int) * 4096);
    long long sum = 0, done = 0;
    while (done < n) {
        int want = (int)(n - done < 4096 ? n - done : 4096);
        int got = edfread_digital_samples(hdr.handle, 0, want, buf);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) sum += buf[i];
        done += got;
    }
    printf("{\"samples\":%lld,\"checked\":%lld,\"sum\":%lld,\"annotations\":[", total, done, sum);
    for (long long i = 0; i < hdr.annotations_in_file; ++i) {
        struct edf_annotation_struct a;
        if (edf_get_annotation(hdr.handle, (int)i, &a) != 0) break;
        printf("%s[%.4f,\"%s\"]", i ? "," : "", a.onset / 10000000.0, a.annotation);
    }
    printf("]}\n");
    free(buf);
    edfclose_file(hdr.handle);
    return 0;
}

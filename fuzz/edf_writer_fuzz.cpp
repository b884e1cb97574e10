// The EDF+ writer on random samples, rates, names and markers, read back by
// EDFlib: the file opens as EDF+ with one ECG signal, every sample comes
// back as its rounded, clamped value and every annotation comes back with
// its onset and text.
#include <edflib.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/edf.h"
#include "fuzz_support.h"

namespace {

// Clamping comes before rounding, so 40000.2 gives 32767 and the cast stays in range; halves round
// away from zero, 2.5 to 3 and -2.5 to -3.
int digital(double v) {
    // A NaN passes through std::clamp unchanged, and casting it to int would be undefined.
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::round(std::clamp(v, -32767.0, 32767.0)));
}

// The onset EDFlib reads from "+<seconds with 3 decimals>", in 100 ns units.
long long onset_units(double onset_s) {
    // "1.250" gives 1 * 10000000 + 250 * 10000 = 12500000. The two halves are added without regard
    // to a sign, so the onset must not be negative.
    const std::string text = format_double(onset_s, 3);
    const size_t point = text.find('.');
    return std::stoll(text.substr(0, point)) * EDFLIB_TIME_DIMENSION +
           std::stoll(text.substr(point + 1)) * (EDFLIB_TIME_DIMENSION / 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t fs = in.ConsumeIntegralInRange<int32_t>(1, 400);
    const std::string name = in.ConsumeRandomLengthString(100);
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, 5000);
    const double duration = static_cast<double>(n) / fs;
    std::vector<Annotation> annotations(in.ConsumeIntegralInRange<size_t>(0, 40));
    // Onsets reach half a duration past the last sample, so late markers are covered too.
    for (Annotation& a : annotations) {
        // Markers sit at a sample index, so at or after time 0.
        a.onset_s = in.ConsumeFloatingPointInRange<double>(0, duration * 1.5);
        const size_t length = in.ConsumeIntegralInRange<size_t>(1, 12);
        for (size_t k = 0; k < length; ++k) a.text += static_cast<char>(in.ConsumeIntegralInRange<int>('0', 'z'));
    }
    std::vector<double> samples(n);
    for (double& v : samples) {
        // One kind in 16 is NaN and one is any finite double, mostly far outside the clamp; the
        // rest are 16-bit values plus a fraction, which exercise the rounding.
        const int kind = in.ConsumeIntegralInRange<int>(0, 15);
        v = kind == 0   ? std::nan("")
            : kind == 1 ? in.ConsumeFloatingPoint<double>()
                        : static_cast<double>(in.ConsumeIntegral<int16_t>()) + in.ConsumeProbability<double>();
    }

    static const zqw_fuzz::ScratchFile scratch(".edf");
    const std::string& path = scratch.path;
    // The path is the same for every run of the process, so a file left from the previous input
    // must not pass for this one's.
    std::remove(path.c_str());
    ZQW_FUZZ_CHECK(write_edf(path, samples, fs, name, annotations, 1700000000));

    edf_hdr_struct hdr;
    std::memset(&hdr, 0, sizeof hdr);
    const int opened = edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS);
    if (opened != 0) std::fprintf(stderr, "EDFlib refused the file: error %d\n", hdr.filetype);
    ZQW_FUZZ_CHECK(opened == 0);
    ZQW_FUZZ_CHECK(hdr.filetype == EDFLIB_FILETYPE_EDFPLUS);
    ZQW_FUZZ_CHECK(hdr.edfsignals == 1);
    // Records hold fs samples each, rounded up: n = 1000 at fs = 400 gives 1399 / 400 = 3 records,
    // or 1200 samples.
    const long long records = (static_cast<long long>(n) + fs - 1) / fs;
    ZQW_FUZZ_CHECK(hdr.datarecords_in_file == records);
    ZQW_FUZZ_CHECK(hdr.signalparam[0].smp_in_file == records * fs);

    std::vector<int> read(static_cast<size_t>(records * fs));
    ZQW_FUZZ_CHECK(edfread_digital_samples(hdr.handle, 0, static_cast<int>(read.size()), read.data()) ==
                   static_cast<int>(read.size()));
    // Only the first n samples are compared; what fills up the last record is left open.
    for (size_t i = 0; i < n; ++i) ZQW_FUZZ_CHECK(read[i] == digital(samples[i]));

    std::vector<Annotation> sorted = annotations;
    // Markers with equal onsets must come back in their input order, hence the stable sort.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Annotation& a, const Annotation& b) { return a.onset_s < b.onset_s; });
    ZQW_FUZZ_CHECK(hdr.annotations_in_file == static_cast<long long>(sorted.size()));
    for (size_t k = 0; k < sorted.size(); ++k) {
        edf_annotation_struct a;
        ZQW_FUZZ_CHECK(edf_get_annotation(hdr.handle, static_cast<int>(k), &a) == 0);
        ZQW_FUZZ_CHECK(a.onset == onset_units(sorted[k].onset_s));
        ZQW_FUZZ_CHECK(sorted[k].text == a.annotation);
    }
    // EDFlib refuses to open a file it still holds open, so the next run needs this close.
    edfclose_file(hdr.handle);
    return 0;
}

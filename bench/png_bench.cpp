// PNG encoding of a real time-frequency image (Sample 1, 10-cycle, 1200 x
// 480 as the page gets it) against zlib at level 6 on the same scanlines:
// Python's zlib.compress, timed inside Python in the same run
// (bench/png_peer.py), so both meet the same machine load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "report/png.h"
#include "report/tfr_image.h"

namespace {

// The folder of this source file as the compiler was given it: "bench/png_bench.cpp" yields
// "bench". The sample recording and the peer script are found from here.
const std::string here = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));

// The analysis and drawing run once, on the first call. The benches call this before their timed
// loops, so that work is never part of a measurement.
const RgbImage& sample_image() {
    static const RgbImage image = [] {
        std::ifstream in(here + "/../Resources/sample_data/Sample 1.txt");
        std::vector<double> ecg;
        // Reading stops at the end of the file or at the first text that is not a number; a file
        // that cannot be opened leaves ecg empty.
        for (double v; in >> v;) ecg.push_back(v);
        const TfrResult r = compute_tfr(ecg, ecg_to_rr(ecg, 130.0, 300), 16.0, 130.0);
        return tfr_to_rgb(r.power10, r.rows, r.cols, r.centre10, r.half10, r.resonance_row, 'M', 40, 16.0, 130.0,
                          1.5);
    }();
    return image;
}

// The PNG's scanlines: a filter byte 0 before every row.
std::vector<uint8_t> scanlines(const RgbImage& img) {
    std::vector<uint8_t> raw;
    // Three bytes per pixel. With the filter byte, a 1200 x 480 image gives 480 * 3601 = 1728480
    // bytes.
    const size_t row = static_cast<size_t>(img.width) * 3;
    for (int32_t y = 0; y < img.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), img.rgb.begin() + static_cast<ptrdiff_t>(y * row),
                   img.rgb.begin() + static_cast<ptrdiff_t>((y + 1) * row));
    }
    return raw;
}

void BM_PngEncodeRgb(benchmark::State& state) {
    const RgbImage& img = sample_image();
    // An error set before the loop makes the loop run no iterations, so an empty image is reported
    // and not timed.
    if (img.width == 0) state.SkipWithError("no sample image");
    size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> png = png_encode_rgb(static_cast<uint32_t>(img.width), img.height, img.rgb);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

void BM_ZlibCompressScanlines(benchmark::State& state) {
    const std::vector<uint8_t> raw = scanlines(sample_image());
    // Room for data that does not shrink: an eighth more than the input plus 128 bytes, or 1944668
    // bytes for an input of 1728480.
    std::vector<uint8_t> out(raw.size() + raw.size() / 8 + 128);
    uint32_t len = 0;
    for (auto _ : state) {
        // len goes in as the room in `out` and comes back as the compressed size, so it must be
        // set again before each call.
        len = static_cast<uint32_t>(out.size());
        zlib_compress(out.data(), &len, raw.data(), static_cast<uint32_t>(raw.size()), 6);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["raw_bytes"] = static_cast<double>(raw.size());
    state.counters["zlib_bytes"] = len;
}

// Python's zlib level 6 on the same scanlines; each iteration is the
// median of the peer's own 50 timings (interpreter start-up left out).
void BM_PythonZlibLevel6(benchmark::State& state) {
    const std::vector<uint8_t> raw = scanlines(sample_image());
    char name[] = "/tmp/zqw_png_peer_XXXXXX";
    const int fd = mkstemp(name);
    // mkstemp creates the file and writes its unique name over the X's, so `name` must be a
    // writable array.
    if (fd < 0) {
        state.SkipWithError("no temporary file for the peer's input");
        return;
    }
    close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the peer opens the file.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()),
                                                 static_cast<std::streamsize>(raw.size()));
    const std::string command = "/usr/bin/python3 '" + here + "/png_peer.py' " + name;
    double compressed = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double took = -1.0;
        // Both numbers must arrive. If only the first is read, took already holds a value, so it
        // is put back to -1 to mark the failure.
        if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &took, &compressed) != 2) took = -1.0;
        if (pipe != nullptr) pclose(pipe);
        if (took < 0) {
            // Leaves by break, not return, so the temporary file is still removed below.
            state.SkipWithError("peer failed");
            break;
        }
        state.SetIterationTime(took);
    }
    state.counters["zlib_bytes"] = compressed;
    std::remove(name);
}

}  // namespace

BENCHMARK(BM_PngEncodeRgb)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibCompressScanlines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PythonZlibLevel6)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Registered a second time so that the encoder runs before and after the zlib benches; a gap
// between its two results points to a change in machine load.
BENCHMARK(BM_PngEncodeRgb)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();

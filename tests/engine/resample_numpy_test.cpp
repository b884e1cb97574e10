// resample_to_130 on real ECG against numpy: the 1000 Hz 12-lead ECG shipped
// with pydicom and scipy's 360 Hz electrocardiogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/recording_readers.h"
#include "test_support.h"

using zqw_test::TempDir;

namespace {

// Writes <dir>/x.f64 (input), y_interp.f64 (np.interp) and y_formula.f64
// (the same interpolation written as (1 - f) * x[k] + f * x[k + 1]) and
// prints the sample rate.
const char kScript[] = R"PY(
import sys, warnings
import numpy as np
warnings.simplefilter("ignore")
source, out = sys.argv[1], sys.argv[2]
if source == "pydicom":
    import pydicom
    from pydicom.data import get_testdata_file
    ds = pydicom.dcmread(get_testdata_file("waveform_ecg.dcm"))
    fs = float(ds.WaveformSequence[0].SamplingFrequency)
    x = ds.waveform_array(0)[:, 0].astype(np.float64)
else:
    from scipy.misc import electrocardiogram
    fs = 360.0
    x = electrocardiogram().astype(np.float64)
n = len(x)
m = int(np.floor(n / fs * 130.0 + 0.5))
t = np.arange(m, dtype=np.float64) / 130.0 * fs
y_interp = np.interp(t, np.arange(n, dtype=np.float64), x)
k = np.floor(t).astype(np.int64)
inside = k + 1 < n
kk = np.minimum(k, n - 2)
f = t - kk
y_formula = np.where(inside, (1.0 - f) * x[kk] + f * x[kk + 1], x[n - 1])
x.tofile(out + "/x.f64")
y_interp.tofile(out + "/y_interp.f64")
y_formula.tofile(out + "/y_formula.f64")
print(repr(fs))
)PY";

// Reads the raw file that numpy's tofile wrote: float64 values back to back, no header, in the
// machine's own byte order. The division drops a trailing partial value, and memcpy avoids reading
// doubles through a char pointer.
std::vector<double> read_doubles(const std::string& path) {
    std::string bytes = zqw_test::read_text(path);
    std::vector<double> v(bytes.size() / sizeof(double));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

// What one run expects of its data. name is both the script's first argument and the suffix of the
// test's name, so it has to be letters, digits or underscores; the script's output is checked
// against fs and input_samples before any sample is compared.
struct Source {
    const char* name;
    double fs;
    size_t input_samples;
};

class ResampleAgainstNumpy : public ::testing::TestWithParam<Source> {};

TEST_P(ResampleAgainstNumpy, MatchesLinearInterpolation) {
    const Source& src = GetParam();
    TempDir dir;
    std::string script_path = dir.file("resample.py");
    zqw_test::write_text(script_path, kScript);
    auto result = zqw_test::run_command("/usr/bin/python3 '" + script_path + "' " + src.name + " '" + dir.path() + "'");
    ASSERT_EQ(result.exit_code, 0) << result.out;
    // repr prints a float so that it reads back to the same double, so exact equality is right
    // here.
    ASSERT_EQ(std::stod(result.out), src.fs);

    std::vector<double> x = read_doubles(dir.file("x.f64"));
    ASSERT_EQ(x.size(), src.input_samples);
    std::vector<double> y = resample_to_130(x, src.fs);
    std::vector<double> y_interp = read_doubles(dir.file("y_interp.f64"));
    std::vector<double> y_formula = read_doubles(dir.file("y_formula.f64"));
    // Both loops below index by y's size, so the lengths must agree first: 10000 samples at 1000
    // Hz give 1300, 108000 at 360 Hz give 39000.
    ASSERT_EQ(y.size(), y_interp.size());

    // The largest input magnitude makes the np.interp tolerance relative to the signal.
    double scale = 0;
    for (double v : x) scale = std::max(scale, std::fabs(v));
    double worst = 0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - y_interp[i]));
    EXPECT_LE(worst, 1e-12 * scale) << "np.interp disagrees by " << worst;

    // The same arithmetic order in numpy gives the same bits.
    size_t differing = 0;
    // Output 1 at 1000 Hz falls at t = 7.692, so it blends x[7] by 0.308 and x[8] by 0.692.
    for (size_t i = 0; i < y.size(); ++i) differing += y[i] != y_formula[i];
    EXPECT_EQ(differing, 0u);
}

// The lambda gives the runs readable names, /pydicom and /scipy, instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(RealEcg, ResampleAgainstNumpy,
                         ::testing::Values(Source{"pydicom", 1000.0, 10000}, Source{"scipy", 360.0, 108000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

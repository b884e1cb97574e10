#pragma once
// Exchange of numeric vectors with a Python reference script (numpy/scipy
// run by /usr/bin/python3). Vectors travel one per line, numbers separated by
// spaces in round-trip precision; "nan" and "inf" are understood both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace oracle {

// Reads every input line into `rows` (numpy arrays of float64) and leaves
// `emit(values)` to write one result line.
inline const char* prelude() {
    return "import sys, warnings\n"
           "warnings.simplefilter('ignore')\n"
           "import numpy as np\n"
           "import scipy.signal as sg\n"
           "rows = [np.array([float(t) for t in l.split()], dtype=np.float64)\n"
           "        for l in sys.stdin.read().split('\\n')[:-1]]\n"
           "def emit(values):\n"
           "    print(' '.join(repr(float(v)) for v in values))\n";
}

template <typename T>
std::string line(const std::vector<T>& v) {
    std::string out;
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v[i]));
        if (i) out += ' ';
        out += buf;
    }
    return out + "\n";
}

// Runs the script after the prelude with the given input lines and returns
// the output lines parsed as numbers; fails the test when Python fails.
inline std::vector<std::vector<double>> run(const std::string& script, const std::string& input) {
    const zqw_test::CommandResult r = zqw_test::run_python(std::string(prelude()) + script, input);
    EXPECT_EQ(r.exit_code, 0) << "reference script failed";
    std::vector<std::vector<double>> rows;
    std::istringstream lines(r.out);
    std::string l;
    while (std::getline(lines, l)) {
        std::vector<double> row;
        std::istringstream words(l);
        std::string w;
        while (words >> w) row.push_back(std::strtod(w.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

inline std::vector<int32_t> as_indices(const std::vector<double>& v) {
    std::vector<int32_t> out;
    for (double d : v) out.push_back(static_cast<int32_t>(d));
    return out;
}

}  // namespace oracle

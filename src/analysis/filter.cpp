#include "analysis/filter.h"

#include <algorithm>
#include <stdexcept>

const std::vector<SosSection> ecg_bandpass_sos = {
    {0.2466890928716257, 0.0, -0.2466890928716257, 0.8000796958750661, 0.19522466797987365},
    {1.0, 0.0, -1.0, 1.1379793484327494, 0.6038492898384823},
    {1.0, 0.0, -1.0, -1.5616015099547143, 0.6175958376867865},
    {1.0, 0.0, -1.0, -1.7886122465967813, 0.843498386699437},
};

void sosfilt(const std::vector<SosSection>& sos, const std::vector<double>& x, std::vector<double>& y,
             std::vector<double> z1, std::vector<double> z2) {
    const size_t sections = sos.size();
    // A short state vector would make the pass read past its end; give the
    // missing sections a zero state instead.
    if (z1.size() < sections) z1.resize(sections, 0.0);
    if (z2.size() < sections) z2.resize(sections, 0.0);
    y.resize(x.size());
    const SosSection* sec = sos.data();
    double* s1 = z1.data();
    double* s2 = z2.data();
    for (size_t i = 0; i < x.size(); ++i) {
        double v = x[i];
        for (size_t s = 0; s < sections; ++s) {
            const SosSection& c = sec[s];
            const double w = c.b0 * v + s1[s];
            s1[s] = (c.b1 * v - c.a1 * w) + s2[s];
            s2[s] = c.b2 * v - c.a2 * w;
            v = w;
        }
        y[i] = v;
    }
}

void sosfilt_zi(const std::vector<SosSection>& sos, std::vector<double>& z1, std::vector<double>& z2) {
    z1.assign(sos.size(), 0.0);
    z2.assign(sos.size(), 0.0);
    double gain = 1.0;  // DC gain of the sections before this one
    for (size_t s = 0; s < sos.size(); ++s) {
        const SosSection& c = sos[s];
        const double b = c.b1 - c.a1 * c.b0;
        const double u = ((c.b2 - c.a2 * c.b0) + b) / ((c.a1 + 1.0) + c.a2);
        z1[s] = u * gain;
        z2[s] = ((c.a1 + 1.0) * u - b) * gain;
        gain = gain * (((c.b1 + c.b0) + c.b2) / ((c.a1 + 1.0) + c.a2));
    }
}

std::vector<double> sosfiltfilt(const std::vector<SosSection>& sos, const std::vector<double>& x) {
    const size_t n = x.size();
    // An empty signal has no edge sample to reflect about.
    if (n == 0) throw std::length_error("cannot create std::vector larger than max_size()");
    const size_t default_pad = 6 * sos.size() + 3;
    const size_t pad = n > default_pad ? default_pad : n - 1;

    std::vector<double> ext;
    ext.reserve(n + 2 * pad);
    const double left = x[0] + x[0];
    for (size_t k = pad; k >= 1; --k) ext.push_back(left - x[k]);
    ext.insert(ext.end(), x.begin(), x.end());
    const double right = x[n - 1] + x[n - 1];
    for (size_t k = 1; k <= pad; ++k) ext.push_back(right - x[n - 1 - k]);

    std::vector<double> zi1, zi2;
    sosfilt_zi(sos, zi1, zi2);
    auto scaled = [](std::vector<double> z, double by) {
        for (double& v : z) v *= by;
        return z;
    };

    std::vector<double> forward;
    sosfilt(sos, ext, forward, scaled(zi1, ext[0]), scaled(zi2, ext[0]));
    std::reverse(forward.begin(), forward.end());
    std::vector<double> backward;
    sosfilt(sos, forward, backward, scaled(zi1, forward[0]), scaled(zi2, forward[0]));
    std::reverse(backward.begin(), backward.end());
    return std::vector<double>(backward.begin() + static_cast<std::ptrdiff_t>(pad),
                               backward.begin() + static_cast<std::ptrdiff_t>(pad + n));
}

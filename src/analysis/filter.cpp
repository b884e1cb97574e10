#include "analysis/filter.h"

#include <stdexcept>

const std::vector<SosSection> ecg_bandpass_sos = {
    {0.2466890928716257, 0.0, -0.2466890928716257, 0.8000796958750661, 0.19522466797987365},
    {1.0, 0.0, -1.0, 1.1379793484327494, 0.6038492898384823},
    {1.0, 0.0, -1.0, -1.5616015099547143, 0.6175958376867865},
    {1.0, 0.0, -1.0, -1.7886122465967813, 0.843498386699437},
};

namespace {

// One pass of the cascade over n samples in place, visiting data[0],
// data[step], data[2 * step], ... (step -1 walks backwards from the pointer).
// The states are held in locals so that they stay in registers from sample to
// sample; with the section count known at compile time the per-section loop
// unrolls (kSections 0: the count is `sections`).
template <size_t kSections>
void pass_in_place(const SosSection* sec, size_t sections, double* data, size_t n, std::ptrdiff_t step,
                   std::vector<double>& z1, std::vector<double>& z2) {
    const size_t count = kSections ? kSections : sections;
    double fixed1[kSections ? kSections : 1], fixed2[kSections ? kSections : 1];
    double* s1 = kSections ? fixed1 : z1.data();
    double* s2 = kSections ? fixed2 : z2.data();
    if (kSections) {
        for (size_t s = 0; s < count; ++s) {
            s1[s] = z1[s];
            s2[s] = z2[s];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        double& slot = data[static_cast<std::ptrdiff_t>(i) * step];
        double v = slot;
        for (size_t s = 0; s < count; ++s) {
            const SosSection& c = sec[s];
            const double w = c.b0 * v + s1[s];
            s1[s] = (c.b1 * v - c.a1 * w) + s2[s];
            s2[s] = c.b2 * v - c.a2 * w;
            v = w;
        }
        slot = v;
    }
}

void pass(const std::vector<SosSection>& sos, double* data, size_t n, std::ptrdiff_t step, std::vector<double> z1,
          std::vector<double> z2) {
    // A short state vector would make the pass read past its end; give the
    // missing sections a zero state instead.
    if (z1.size() < sos.size()) z1.resize(sos.size(), 0.0);
    if (z2.size() < sos.size()) z2.resize(sos.size(), 0.0);
    switch (sos.size()) {
        case 0: return;
        case 1: return pass_in_place<1>(sos.data(), 1, data, n, step, z1, z2);
        case 2: return pass_in_place<2>(sos.data(), 2, data, n, step, z1, z2);
        case 3: return pass_in_place<3>(sos.data(), 3, data, n, step, z1, z2);
        case 4: return pass_in_place<4>(sos.data(), 4, data, n, step, z1, z2);
        default: return pass_in_place<0>(sos.data(), sos.size(), data, n, step, z1, z2);
    }
}

std::vector<double> scaled(const std::vector<double>& z, double by) {
    std::vector<double> out(z);
    for (double& v : out) v *= by;
    return out;
}

}  // namespace

void sosfilt(const std::vector<SosSection>& sos, const std::vector<double>& x, std::vector<double>& y,
             std::vector<double> z1, std::vector<double> z2) {
    if (&y != &x) y.assign(x.begin(), x.end());
    pass(sos, y.data(), y.size(), 1, std::move(z1), std::move(z2));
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
    // Forward pass, then the backward pass as a walk from the last sample to
    // the first: the same as reversing, filtering and reversing back, without
    // the two reversals. Both run in place, so the extended signal is the only
    // large buffer.
    const size_t len = ext.size();
    pass(sos, ext.data(), len, 1, scaled(zi1, ext[0]), scaled(zi2, ext[0]));
    pass(sos, ext.data() + (len - 1), len, -1, scaled(zi1, ext[len - 1]), scaled(zi2, ext[len - 1]));
    ext.erase(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(pad));
    ext.resize(n);
    return ext;
}

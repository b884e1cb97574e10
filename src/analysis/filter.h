#pragma once
// Zero-phase ECG band-pass filtering with cascades of second-order sections.
// The semantics follow scipy.signal.sosfilt, sosfilt_zi and sosfiltfilt (odd
// extension at both ends with the default pad length).
#include <vector>

// One second-order section: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct SosSection {
    double b0, b1, b2, a1, a2;
};

// Butterworth band-pass of order 4, 5 Hz to 49 Hz at 130 Hz, four sections.
// Built during static initialisation and never written afterwards.
extern const std::vector<SosSection> ecg_bandpass_sos;

// One causal pass (transposed direct form II per section). y is resized to
// x's length and may be x itself (filtering in place); z1 and z2 are the
// initial states, one entry per section (missing entries count as 0).
void sosfilt(const std::vector<SosSection>& sos, const std::vector<double>& x, std::vector<double>& y,
             std::vector<double> z1, std::vector<double> z2);

// Steady-state initial states of the cascade for a unit step input.
void sosfilt_zi(const std::vector<SosSection>& sos, std::vector<double>& z1, std::vector<double>& z2);

// Forward-backward filtering with odd extension; same length as x.
// Throws std::length_error for an empty x.
std::vector<double> sosfiltfilt(const std::vector<SosSection>& sos, const std::vector<double>& x);

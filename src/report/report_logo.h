#pragma once
// The JPEG logo drawn on reports. Set once at start-up, read-only afterwards.
#include <cstdint>
#include <vector>

struct ReportLogo {
    std::vector<uint8_t> jpeg;
    int32_t width = 0;
    int32_t height = 0;
    bool present() const { return !jpeg.empty() && width > 0 && height > 0; }
};

const ReportLogo& report_logo();
void set_report_logo(const std::vector<uint8_t>& jpeg, int width, int height);

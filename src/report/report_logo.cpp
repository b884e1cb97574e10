/*
 * Holds the process's one logo in a function-local static, which set_report_logo overwrites and
 * report_logo lends out read-only.
 */
#include "report/report_logo.h"

namespace {
ReportLogo& logo_store() {
    static ReportLogo logo;
    return logo;
}
}  // namespace

const ReportLogo& report_logo() { return logo_store(); }

void set_report_logo(const std::vector<uint8_t>& jpeg, int width, int height) {
    ReportLogo& logo = logo_store();
    logo.jpeg = jpeg;
    logo.width = width;
    logo.height = height;
}

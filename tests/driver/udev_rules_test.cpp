// The udev rules that let a logged-in user and the service's group open the
// analyzers must name the identifiers the driver looks for.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vexlo_usb_ids.h"

namespace {

std::string rule_for(unsigned vid, unsigned pid) {
    char text[256];
    std::snprintf(text, sizeof text, "ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", ENV{ID_SIGROK}=\"1\", "
                  "TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"",
                  vid, pid);
    return text;
}

TEST(UdevRules, GrantEachAnalyzerToTheSeatUserAndPlugdev) {
    std::ifstream file(VEXLO_UDEV_RULES);
    ASSERT_TRUE(file) << VEXLO_UDEV_RULES;
    std::stringstream content;
    content << file.rdbuf();
    for (unsigned pid : {VEXLO_LITE_USB_PID, VEXLO_PRO_USB_PID}) {
        EXPECT_NE(content.str().find(rule_for(VEXLO_USB_VID, pid)), std::string::npos) << std::hex << pid;
    }
}

}  // namespace

// contents_rpm_direct: the "rpm" kind's install and removal without the rpm tool (INSTALL_MODE
// "NONRPM"). This build has no payload extraction yet: both operations refuse with -1.
#include "contents_rpm.h"

#include "log.h"

int ContentsProviderRpm::nonrpm_install_item(const char*, const char*)
{
    error("nonrpm_install_item: not available in this build");
    return -1;
}

int ContentsProviderRpm::nonrpm_uninstall_item(ContentsItem*)
{
    error("nonrpm_uninstall_item: not available in this build");
    return -1;
}

#pragma once

// Faults of SANE's test device in the middle of a stack: when page `page`
// (from 1) of a batch starts, the device's own read-return-value option is
// switched to `status`, so that page and the rest fail as the device makes
// them fail. The test device must have its test options on. Reaches every
// copy of the manager in the process, the library the program loads
// included, since all of them start pages through the sane_start here.
void FailTestDeviceFromPage(int page, const char* status);
void StopFailingTestDevice();

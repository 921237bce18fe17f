#pragma once

// The display's colour depth (bits per pixel times planes) as the application
// read it when it started; 24 where there is no display or none was read.
// Kept apart from the application object so that code without widgets (the
// JPEG picture object) decodes as the window would.
namespace display {
int StartupColorDepth();
void SetStartupColorDepth(int bits);
} // namespace display

#pragma once

#include "platform/Application.h"
#include "platform/Bitmap.h"

#include <functional>
#include <string>
#include <vector>

// Collects the error boxes the application would show, instead of showing them.
class ErrorBoxRecorder {
public:
    ErrorBoxRecorder();
    ~ErrorBoxRecorder();
    std::vector<std::string> texts;
    std::vector<std::string> captions;
};

// A 24-bit bitmap of the given size, every pixel `colour` (0x00BBGGRR).
TBitmap SolidBitmap(int width, int height, TColor colour);

// Runs `action` once the next modal window has opened, from inside its loop.
void WhenModalOpens(std::function<void(class QWidget*)> action);

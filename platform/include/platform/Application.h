#pragma once

#include <exception>
#include <functional>
#include <string>

// The application object: its title, its end, and the standard error box that
// the message loop shows for an error raised in a handler.
class TApplication {
public:
    // Shows one error box: the text already has its full stop.
    using ErrorPresenter = std::function<void(const std::string& text, const std::string& caption)>;

    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Reads what the program must know of the display before any window exists.
    void Initialize();
    void SetTitle(const std::string& title) { title_ = title; }
    const std::string& Title() const { return title_; }

    // Runs the message loop until Terminate or the last window closes.
    int Run();
    // Asks the loop to end once the current handler has returned.
    void Terminate();
    bool Terminated() const { return terminated_; }

    void HandleException(std::exception_ptr error);
    void ShowException(const std::string& message);
    void SetErrorPresenter(ErrorPresenter presenter);

    // Bits per pixel times colour planes of the screen, read once by Initialize.
    int ScreenColorDepth() const;

    // The error box's text: a full stop is added when the last character
    // comes after "." in character code order.
    static std::string ErrorBoxText(const std::string& message);

private:
    std::string title_;
    bool terminated_ = false;
    bool running_ = false;
    ErrorPresenter presenter_;
};

extern TApplication* Application;

// Runs one handler. An error ends it and is shown by the application's error
// box; it never escapes into the toolkit.
template <class Handler> void RunHandler(Handler&& handler)
{
    try {
        handler();
    } catch (...) {
        Application->HandleException(std::current_exception());
    }
}

#include "platform/Component.h"

#include "platform/WinApi.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner)
    : owner_(owner)
{
    if (owner_)
        owner_->components_.push_back(this);
}

TComponent::~TComponent()
{
    DestroyComponents();
    if (owner_) {
        auto& siblings = owner_->components_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents()
{
    while (!components_.empty()) {
        TComponent* last = components_.back();
        delete last; // its destructor takes it off the list
    }
}

TForm::TForm(TComponent* owner, QWidget* parent)
    : QWidget(parent)
    , TComponent(owner)
{
}

TForm::~TForm()
{
    // Owned components may still talk to this window (a scanner restores the
    // window procedure it replaced), so they go before the handle does.
    DestroyComponents();
    if (handle_)
        DestroyWindowHandle(handle_);
}

HWND TForm::Handle()
{
    if (!handle_) {
        handle_ = CreateWindowHandle(this, MakeWindowProc([this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
            if (msg == WM_CLOSE)
                close();
            return 0;
        }));
    }
    return handle_;
}

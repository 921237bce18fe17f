#pragma once

#include "platform/WinTypes.h"

#include <QWidget>
#include <vector>

// A component owned by another: the owner destroys what it owns, the last
// made first, before it goes itself.
class TComponent {
public:
    explicit TComponent(TComponent* owner);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::vector<TComponent*>& Components() const { return components_; }

protected:
    void DestroyComponents();

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

// A control with a window handle of its own.
class TWinControl {
public:
    virtual ~TWinControl() = default;
    // Makes the handle on first use.
    virtual HWND Handle() = 0;
};

// A top-level window. Its handle receives messages through a replaceable
// window procedure (see WinApi.h); WM_CLOSE closes it.
class TForm : public QWidget, public TComponent, public TWinControl {
    Q_OBJECT
public:
    explicit TForm(TComponent* owner = nullptr, QWidget* parent = nullptr);
    ~TForm() override;

    HWND Handle() override;
    bool HandleAllocated() const { return handle_ != 0; }

private:
    HWND handle_ = 0;
};

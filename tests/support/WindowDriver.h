/*
 * Drives the main window through its real buttons, with file dialogs answered from queues and
 * error boxes recorded. A test queues its answers first, then clicks, then checks the globals and
 * the labels together. ScopedApplication swaps the global Application for a fresh one and puts the
 * former back at the end.
 */
#pragma once

#include "app/Unit1.h"
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

// An application object of the test's own, so that a handler's request to end
// the program is seen and then forgotten with it.
class ScopedApplication {
public:
    ScopedApplication()
        : saved_(Application)
    {
        Application = &app_;
        app_.SetTitle("图片合并工具");
    }
    ~ScopedApplication() { Application = saved_; }
    ScopedApplication(const ScopedApplication&) = delete;
    ScopedApplication& operator=(const ScopedApplication&) = delete;
    TApplication& operator*() { return app_; }
    TApplication* operator->() { return &app_; }

private:
    TApplication* saved_;
    TApplication app_;
};

// The main window with its file dialogs answered from queues: each answer is
// a typed name, or nothing for Cancel.
class WindowDriver : public ::testing::Test {
protected:
    WindowDriver()
    {
        // The hook is shared by all dialogs and captures this fixture, so the destructor clears it
        // before the queues are gone.
        TFileDialog::SetAnswerer([this](const TFileDialog& dialog) -> std::optional<std::string> {
            auto& queue = dialog.DialogKind() == TFileDialog::Kind::Open ? openAnswers : saveAnswers;
            (dialog.DialogKind() == TFileDialog::Kind::Open ? openShown : saveShown)++;
            // An empty queue acts as Cancel, so an unplanned dialog cannot hang the test, yet its
            // counter has already gone up.
            if (queue.empty())
                return std::nullopt;
            auto answer = queue.front();
            queue.pop_front();
            return answer;
        });
    }
    ~WindowDriver() override { TFileDialog::SetAnswerer(nullptr); }

    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    void ImportFile(const std::string& typed)
    {
        openAnswers.push_back(typed);
        Click(form->Button1);
    }

    void ExpectCounts(int count, int current)
    {
        EXPECT_EQ(PictureCount, count);
        EXPECT_EQ(CurrentNumber, current);
        EXPECT_EQ(form->Label1->text(), QString::number(count));
        EXPECT_EQ(form->Label2->text(), QString::number(current));
    }

    static TBitmap Decoded(const std::string& path)
    {
        TJPEGImage jpeg;
        jpeg.ReadJpegFile(path);
        TBitmap bitmap;
        jpeg.CopyToBitmap(bitmap);
        return bitmap;
    }

    // The order matters: `app` comes first because `boxes` installs its presenter in the current
    // Application, and `form`, built last, is destroyed before everything it may use.
    ScopedApplication app;
    ErrorBoxRecorder boxes;
    TempFolder folder;
    std::deque<std::optional<std::string>> openAnswers, saveAnswers;
    int openShown = 0, saveShown = 0;
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>();
};

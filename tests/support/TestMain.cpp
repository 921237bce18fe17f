#include "platform/Application.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    // Whatever a test stores through QSettings (Qt's file dialogs keep their
    // last folder there) stays out of the user's ~/.config.
    const QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    TApplication application;
    application.Initialize();
    application.SetTitle("图片合并工具");
    return RUN_ALL_TESTS();
}

// The source's own dialog, driven through its widgets against SANE's test
// device (and, where a device must vanish, the tests' own device).
#include "ManagerFixture.h"
#include "TwainSession.h"

#include "support/ChildProcess.h"
#include "support/FakeSane.h"
#include "support/FaultBackend.h"
#include "support/TestDevice.h"

#include "dsm/Manager.h"
#include "dsm/SourceDialog.h"
#include "scanworker/ThreadLauncher.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::placeholders;

QStringList Items(QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

class SourceDialogTest : public ::testing::Test {
protected:
    // Without a table of its own, the source's worker is the real process.
    explicit SourceDialogTest(const dsm::SaneApi* api = nullptr)
        : managerHeld(TestManager(api, spool.path().toStdString()))
    {
        SaneTestFolder();
        // Never the user's own settings file.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        owner.resize(640, 480);
        owner.move(100, 80);
        owner.show();
        // The program's window: what the source posts lands in the session.
        session.window
            = CreateWindowHandle(&owner, MakeWindowProc([this](HWND hwnd, UINT m, WPARAM w, LPARAM l) {
                  session.posted.push_back(MSG { hwnd, m, w, l, 0, {} });
                  return LRESULT(0);
              }));
    }
    ~SourceDialogTest() override
    {
        if (dsm::DataSource* source = manager.SourceOf(session.app.Id)) {
            if (source->CurrentState() != dsm::DataSource::Open)
                session.Disable();
            session.CloseDS();
        }
        session.CloseDSM();
        DestroyWindowHandle(session.window);
    }

    void OpenWithDialog()
    {
        ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
        ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(true), TWRC_SUCCESS);
        dialog = manager.SourceOf(session.app.Id)->Dialog();
        ASSERT_NE(dialog, nullptr);
    }

    template <typename T> T* Find(const char* name)
    {
        T* child = dialog->findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // Waits until the devices are read and "扫描" can be pressed.
    void WaitReady()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return Find<QPushButton>("scanButton")->isEnabled(); }, 30000))
            << Find<QLabel>("statusLabel")->text().toStdString();
    }

    void Choose(const char* comboName, const QString& text)
    {
        auto* combo = Find<QComboBox>(comboName);
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << comboName << ": " << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    // Opens the source's dialog over SANE's test device set up as `setup`,
    // and waits until it can scan.
    void OpenReady(const TestDeviceSetup& setup = {})
    {
        ConfigureTestDevice(setup);
        OpenWithDialog();
        WaitReady();
    }

    void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }

    QTemporaryDir spool;
    QTemporaryDir settingsFolder;
    std::unique_ptr<dsm::Manager> managerHeld;
    dsm::Manager& manager = *managerHeld;
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, _1, _2, _3, _4, _5, _6) };
    QWidget owner;
    dsm::SourceDialog* dialog = nullptr;
};

TEST_F(SourceDialogTest, OffersTheDevicesAndTheirOptionsCentredOverTheWindow)
{
    TestDeviceSetup setup;
    setup.devices = 2;
    ConfigureTestDevice(setup);
    OpenWithDialog();
    // Devices are looked for while the window goes on.
    EXPECT_EQ(Find<QLabel>("statusLabel")->text(), "正在查找扫描仪…");
    EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->parentWidget(), &owner);
    EXPECT_LE((dialog->frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(), 2);
    WaitReady();
    // Grown with the options, and still centred.
    EXPECT_LE((dialog->frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(), 2);

    auto* devices = Find<QComboBox>("deviceCombo");
    ASSERT_EQ(devices->count(), 2);
    EXPECT_EQ(devices->itemData(0).toString(), "test:0");
    EXPECT_EQ(devices->itemData(1).toString(), "test:1");
    EXPECT_EQ(devices->currentIndex(), 0);
    // The test device has grey and colour, and black and white as grey at
    // depth 1: offered colour first, as README lists them.
    EXPECT_EQ(Items(Find<QComboBox>("modeCombo")), (QStringList { "彩色", "灰度", "黑白" }));
    EXPECT_EQ(Find<QComboBox>("modeCombo")->currentText(), "灰度");
    // Its range, 1 to 1200 dpi: the usual steps, and its own setting.
    EXPECT_EQ(Items(Find<QComboBox>("resolutionCombo")),
        (QStringList { "25", "50", "75", "100", "150", "200", "300", "400", "600", "1200" }));
    EXPECT_EQ(Find<QComboBox>("resolutionCombo")->currentText(), "25");
    EXPECT_TRUE(Find<QComboBox>("sourceCombo")->isVisible());
    EXPECT_EQ(Items(Find<QComboBox>("sourceCombo")), (QStringList { "平板", "自动进纸器" }));
    // 200 mm each way holds neither A4 nor Letter.
    EXPECT_EQ(Items(Find<QComboBox>("pageSizeCombo")), (QStringList { "整个扫描区域" }));
    EXPECT_FALSE(Find<QProgressBar>("progressBar")->isVisible());
}

struct ModeCase {
    const char* name;
    const char* label;
    std::vector<std::string> oracle; // what scanimage is told for the same picture
    int bits;
};

class SourceDialogModes : public SourceDialogTest, public ::testing::WithParamInterface<ModeCase> { };

// The chosen mode, resolution and the whole scan area reach the device: the
// page equals what scanimage scans with the same options.
TEST_P(SourceDialogModes, ScanWhatIsChosen)
{
    ConfigureTestDevice(TestDeviceSetup {});
    std::vector<std::string> args = GetParam().oracle;
    args.insert(args.end(), { "--resolution=50", "-l", "0", "-t", "0", "-x", "200", "-y", "200" });
    const RgbImage expected = ScanimageOracle(args);
    ASSERT_GT(expected.width, 0);
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS);
    ASSERT_EQ(session.Enable(true), TWRC_SUCCESS);
    dialog = manager.SourceOf(session.app.Id)->Dialog();
    WaitReady();
    Choose("modeCombo", GetParam().label);
    Choose("resolutionCombo", "50");
    Choose("sourceCombo", "平板");
    Click("scanButton");
    EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
    EXPECT_FALSE(Find<QComboBox>("modeCombo")->isEnabled());
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_FALSE(dialog->isVisible());
    const std::vector<std::uint8_t> dib = session.NativeImage();
    ASSERT_GT(dib.size(), 40u);
    EXPECT_EQ(dib[14], GetParam().bits);
    EXPECT_TRUE(DibToRgb(dib.data(), dib.size()) == expected);
    TW_UINT16 count = 9;
    EXPECT_EQ(session.EndXfer(count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, SourceDialogModes,
    ::testing::Values(ModeCase { "Colour", "彩色", { "--mode=Color", "--depth=8" }, 24 },
        ModeCase { "Grey", "灰度", { "--mode=Gray", "--depth=8" }, 8 },
        ModeCase { "BlackWhite", "黑白", { "--mode=Gray", "--depth=1" }, 1 }),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

TEST_F(SourceDialogTest, TheFeederGivesItsWholeStack)
{
    OpenReady();
    Choose("sourceCombo", "自动进纸器");
    Click("scanButton");
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 10u);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "");
}

// A slow stack: the page in progress and how far it has come show; "取消"
// stops the device within a second and the pages done are handed over.
TEST_F(SourceDialogTest, ProgressShowsAndCancelStopsWithinASecond)
{
    TestDeviceSetup setup;
    setup.readDelay = true;
    setup.readDelayDuration = 20000;
    setup.readLimit = true;
    setup.readLimitSize = 200;
    OpenReady(setup);
    Choose("sourceCombo", "自动进纸器");
    Click("scanButton");
    auto* bar = Find<QProgressBar>("progressBar");
    EXPECT_TRUE(bar->isVisible());
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return Find<QLabel>("pageLabel")->text() == "正在扫描第 2 页"; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([bar] { return bar->value() > 0; }, 10000));
    EXPECT_LT(bar->value(), 1000);
    const auto start = std::chrono::steady_clock::now();
    Click("cancelButton");
    EXPECT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 1u);
    EXPECT_FALSE(dialog->isVisible());
}

enum class CloseBy { CancelButton, WindowClose, Escape };

struct CloseCase {
    const char* name;
    CloseBy by;
};

class SourceDialogClosing : public SourceDialogTest, public ::testing::WithParamInterface<CloseCase> { };

// Before scanning, both ways ask the program to close the source; nothing
// is scanned.
TEST_P(SourceDialogClosing, BeforeScanningAsksToBeClosed)
{
    OpenReady();
    switch (GetParam().by) {
    case CloseBy::CancelButton:
        Click("cancelButton");
        break;
    case CloseBy::WindowClose:
        dialog->close();
        break;
    case CloseBy::Escape:
        QTest::keyClick(Find<QComboBox>("modeCombo"), Qt::Key_Escape);
        break;
    }
    EXPECT_EQ(session.WaitForSource(), MSG_CLOSEDSREQ);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 0u);
    EXPECT_EQ(session.Disable(), TWRC_SUCCESS);
    // The dialog goes with the session.
    EXPECT_EQ(manager.SourceOf(session.app.Id)->Dialog(), nullptr);
    EXPECT_EQ(owner.findChild<dsm::SourceDialog*>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Dialog, SourceDialogClosing,
    ::testing::Values(CloseCase { "Cancel", CloseBy::CancelButton }, CloseCase { "WindowClose", CloseBy::WindowClose },
        CloseCase { "Escape", CloseBy::Escape }),
    [](const ::testing::TestParamInfo<CloseCase>& p) { return p.param.name; });

// The last device and settings come back in the next session; a device
// that has gone gives way to the first one found.
TEST_F(SourceDialogTest, RemembersTheLastChoiceAndFallsBackWhenTheDeviceIsGone)
{
    TestDeviceSetup setup;
    setup.devices = 2;
    OpenReady(setup);
    auto* devices = Find<QComboBox>("deviceCombo");
    devices->setCurrentIndex(1);
    emit devices->activated(1);
    WaitReady();
    Choose("modeCombo", "彩色");
    Choose("resolutionCombo", "50");
    Choose("sourceCombo", "自动进纸器");
    Click("scanButton");
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    TW_PENDINGXFERS pending {};
    EXPECT_EQ(session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
    ASSERT_EQ(session.Disable(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDS(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDSM(), TWRC_SUCCESS);
    EXPECT_TRUE(QFile::exists(settingsFolder.filePath("picmerge/scanner.conf")));

    ASSERT_NO_FATAL_FAILURE(OpenWithDialog());
    WaitReady();
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->currentData().toString(), "test:1");
    EXPECT_EQ(Find<QComboBox>("modeCombo")->currentText(), "彩色");
    EXPECT_EQ(Find<QComboBox>("resolutionCombo")->currentText(), "50");
    EXPECT_EQ(Find<QComboBox>("sourceCombo")->currentText(), "自动进纸器");
    ASSERT_EQ(session.Disable(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDS(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDSM(), TWRC_SUCCESS);

    // test:1 is gone.
    setup.devices = 1;
    ConfigureTestDevice(setup);
    ASSERT_NO_FATAL_FAILURE(OpenWithDialog());
    WaitReady();
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->count(), 1);
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->currentData().toString(), "test:0");
    // Settings of another device are not forced on this one.
    EXPECT_EQ(Find<QComboBox>("modeCombo")->currentText(), "灰度");
    EXPECT_EQ(Find<QComboBox>("resolutionCombo")->currentText(), "25");
}

// 刷新 looks again, and the device and settings the user has chosen stay
// when the device is still there.
TEST_F(SourceDialogTest, RefreshKeepsTheChosenDeviceAndSettings)
{
    TestDeviceSetup setup;
    setup.devices = 2;
    OpenReady(setup);
    Choose("deviceCombo", Find<QComboBox>("deviceCombo")->itemText(1));
    WaitReady();
    Choose("modeCombo", "彩色");
    Choose("resolutionCombo", "50");
    Click("refreshButton");
    EXPECT_EQ(Find<QLabel>("statusLabel")->text(), "正在查找扫描仪…");
    WaitReady();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Find<QLabel>("statusLabel")->text().isEmpty(); }, 15000))
        << "waited for the device to be read again";
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->count(), 2);
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->currentData().toString(), "test:1");
    EXPECT_EQ(Find<QComboBox>("modeCombo")->currentText(), "彩色");
    EXPECT_EQ(Find<QComboBox>("resolutionCombo")->currentText(), "50");
}

// Where the dialog's controls and buttons are, relative to the dialog.
struct Layout {
    QSize size;
    std::vector<QRect> controls;
    bool operator==(const Layout&) const = default;
};

Layout LayoutOf(QWidget* dialog)
{
    Layout layout { dialog->size(), {} };
    for (const char* name : { "deviceCombo", "refreshButton", "modeCombo", "resolutionCombo", "sourceCombo",
             "pageSizeCombo", "scanButton", "cancelButton" }) {
        auto* control = dialog->findChild<QWidget*>(name);
        layout.controls.push_back(
            control ? QRect(control->mapTo(dialog, QPoint(0, 0)), control->size()) : QRect());
    }
    return layout;
}

std::ostream& operator<<(std::ostream& out, const Layout& layout)
{
    out << layout.size.width() << "x" << layout.size.height();
    for (const QRect& r : layout.controls)
        out << " (" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
    return out;
}

// Nothing moves under the pointer: the same size and the same place for
// every control while searching, ready, with the other device, reading a
// new source, with a long error, scanning and cancelling.
TEST_F(SourceDialogTest, NothingMovesInAnyStateOrForAnyDevice)
{
    TestDeviceSetup setup;
    setup.devices = 2;
    setup.readDelay = true;
    setup.readDelayDuration = 20000;
    setup.readLimit = true;
    setup.readLimitSize = 200;
    ConfigureTestDevice(setup);
    OpenWithDialog();
    QApplication::processEvents();
    const Layout searching = LayoutOf(dialog);
    const QPoint at = dialog->pos();
    WaitReady();
    EXPECT_EQ(LayoutOf(dialog), searching) << "ready";
    Choose("deviceCombo", Find<QComboBox>("deviceCombo")->itemText(1));
    EXPECT_EQ(LayoutOf(dialog), searching) << "opening the other device";
    WaitReady();
    EXPECT_EQ(LayoutOf(dialog), searching) << "the other device";
    Choose("sourceCombo", "自动进纸器");
    EXPECT_EQ(LayoutOf(dialog), searching) << "reading the device again";
    dialog->ScanFailed("扫描仪出错：这是一条很长很长的错误信息，长到一行放不下，"
                       "要占两三行才能说完，还要再长一些，看它是否会把对话框撑大或者把按钮挤走。");
    QApplication::processEvents();
    EXPECT_EQ(LayoutOf(dialog), searching) << "a long error";
    WaitReady();
    Click("scanButton");
    QApplication::processEvents();
    EXPECT_TRUE(Find<QProgressBar>("progressBar")->isVisible());
    EXPECT_EQ(LayoutOf(dialog), searching) << "scanning";
    Click("cancelButton");
    QApplication::processEvents();
    EXPECT_EQ(LayoutOf(dialog), searching) << "cancelling";
    EXPECT_EQ(dialog->pos(), at);
    const TW_UINT16 ended = session.WaitForSource();
    EXPECT_TRUE(ended == MSG_XFERREADY || ended == MSG_CLOSEDSREQ) << ended;
}

// Tab goes from top to bottom, then 扫描, then 取消; Enter scans.
TEST_F(SourceDialogTest, TabGoesTopToBottomAndEnterScans)
{
    OpenReady();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, 5000)) << "waited for the dialog to be active";
    Find<QComboBox>("deviceCombo")->setFocus(Qt::TabFocusReason);
    QStringList order { QApplication::focusWidget()->objectName() };
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(order,
        (QStringList { "deviceCombo", "refreshButton", "modeCombo", "resolutionCombo", "sourceCombo",
            "pageSizeCombo", "scanButton", "cancelButton", "deviceCombo" }));
    Find<QComboBox>("resolutionCombo")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(session.WaitForSource(), MSG_XFERREADY);
}

// 纸张来源 and 颜色模式 are set on the device, which is read again: what it
// offers with them is offered, and the user's other choices stay where the
// device still has them. pmfault's feeder has 75 and 150 dpi only.
TEST_F(SourceDialogTest, ANewSourceOffersWhatTheDeviceHasWithIt)
{
    FaultBackend device("pages 2\n");
    UseFaultBackendLibrary();
    const ScopedEnvironment config("SANE_CONFIG_DIR", device.ConfigDir());
    OpenWithDialog();
    WaitReady();
    auto* resolutions = Find<QComboBox>("resolutionCombo");
    EXPECT_EQ(Items(resolutions), (QStringList { "75", "150", "300" }));
    Choose("resolutionCombo", "300");
    Choose("sourceCombo", "自动进纸器");
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolutions->count() == 2; }, 15000))
        << "waited for the feeder's resolutions; " << Items(resolutions).join(" ").toStdString();
    EXPECT_EQ(Items(resolutions), (QStringList { "75", "150" }));
    // 300 is not there: the device's own setting.
    EXPECT_EQ(resolutions->currentText(), "150");
    EXPECT_EQ(Find<QComboBox>("sourceCombo")->currentText(), "自动进纸器");
    Choose("resolutionCombo", "75");
    Choose("sourceCombo", "平板");
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolutions->count() == 3; }, 15000))
        << "waited for the flatbed's resolutions";
    EXPECT_EQ(resolutions->currentText(), "75");
    EXPECT_EQ(Find<QLabel>("statusLabel")->text(), "");
}

struct SettingsCase {
    const char* name;
    QByteArray file;
};

class SourceDialogSettings : public SourceDialogTest, public ::testing::WithParamInterface<SettingsCase> { };

// Binary junk around lines a lax reader would take.
QByteArray Garbage()
{
    static const char junk[] = "\x01\xff\xfe[[[General\ndevice=test:1\nmode=Color\n=\x00\x00==\\\\\n"
                               "\xe4\xb8\xad[]\nresolution=abc\n";
    return QByteArray(junk, sizeof junk - 1);
}

QByteArray Oversized()
{
    QByteArray file = "[General]\ndevice=test:1\nmode=Color\ndepth=8\nresolution=50\nsource=Flatbed\n"
                      "pageSize=WholeArea\n";
    for (int i = 0; i < 20000; ++i)
        file += "junk" + QByteArray::number(i) + "=" + QByteArray(20, 'x') + "\n";
    return file;
}

// A settings file that is not what the dialog writes is dropped: the dialog
// starts from the device's own settings, and the next scan writes it anew,
// with nothing of the old file in it.
TEST_P(SourceDialogSettings, ThatDoNotParseAreDroppedAndRewritten)
{
    TestDeviceSetup setup;
    setup.devices = 2;
    ConfigureTestDevice(setup);
    const QString path = settingsFolder.filePath("picmerge/scanner.conf");
    ASSERT_TRUE(QDir().mkpath(settingsFolder.filePath("picmerge")));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().file);
    }
    OpenWithDialog();
    WaitReady();
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->currentData().toString(), "test:0");
    EXPECT_EQ(Find<QComboBox>("modeCombo")->currentText(), "灰度");
    EXPECT_EQ(Find<QComboBox>("resolutionCombo")->currentText(), "25");
    Choose("sourceCombo", "平板");
    Click("scanButton");
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_LT(QFileInfo(path).size(), 200);
    QSettings written(path, QSettings::IniFormat);
    EXPECT_EQ(written.status(), QSettings::NoError);
    EXPECT_EQ(written.allKeys().size(), 6) << written.allKeys().join(" ").toStdString();
    EXPECT_EQ(written.value("device").toString(), "test:0");
}

INSTANTIATE_TEST_SUITE_P(Dialog, SourceDialogSettings,
    ::testing::Values(SettingsCase { "Garbage", Garbage() },
        SettingsCase { "UnreadableNumber",
            "[General]\ndevice=test:1\nmode=Color\ndepth=8\nresolution=fifty\nsource=Flatbed\n"
            "pageSize=WholeArea\n" },
        SettingsCase { "Oversized", Oversized() }),
    [](const ::testing::TestParamInfo<SettingsCase>& p) { return p.param.name; });

// Where the scan area holds them, A4 and Letter are offered, and A4 scans
// an A4 page.
TEST_F(SourceDialogTest, PageSizesTheAreaAllows)
{
    TestDeviceSetup setup;
    setup.geometryMax = 300;
    OpenReady(setup);
    EXPECT_EQ(Items(Find<QComboBox>("pageSizeCombo")), (QStringList { "A4", "Letter", "整个扫描区域" }));
    EXPECT_EQ(Find<QComboBox>("pageSizeCombo")->currentText(), "整个扫描区域");
    Choose("pageSizeCombo", "A4");
    Choose("resolutionCombo", "50");
    Choose("sourceCombo", "平板");
    Click("scanButton");
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    TW_IMAGEINFO info {};
    ASSERT_EQ(session.ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    // 210 by 297 mm at 50 dpi.
    EXPECT_NEAR(info.ImageWidth, 413, 1);
    EXPECT_NEAR(info.ImageLength, 584, 1);
}

// A fault at the first page: nothing to hand over; the dialog says why, in
// Chinese with SANE's text, and lets the user try again.
TEST_F(SourceDialogTest, AFaultBeforeAnyPageStaysInTheDialog)
{
    TestDeviceSetup setup;
    setup.readStatus = "SANE_STATUS_COVER_OPEN";
    OpenReady(setup);
    Click("scanButton");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !session.posted.empty(); }, 30000));
    EXPECT_EQ(session.WaitForSource(), MSG_NULL);
    EXPECT_EQ(Find<QLabel>("statusLabel")->text(),
        QString::fromStdString("扫描仪盖板已打开：" + std::string(sane_strstatus(SANE_STATUS_COVER_OPEN))));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(Find<QPushButton>("scanButton")->isEnabled());
    EXPECT_EQ(manager.SourceOf(session.app.Id)->CurrentState(), dsm::DataSource::Enabled);
}

// A jam in the middle of the stack: the three pages before it are handed
// over, and the dialog stays after the session to say what happened.
TEST_F(SourceDialogTest, AFaultMidStackHandsOverThePagesBeforeIt)
{
    FaultBackend jamming("pages 6\nfault start status SANE_STATUS_JAMMED 4\n");
    UseFaultBackendLibrary();
    const ScopedEnvironment config("SANE_CONFIG_DIR", jamming.ConfigDir());
    OpenWithDialog();
    WaitReady();
    Choose("sourceCombo", "自动进纸器");
    Click("scanButton");
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 3u);
    const QString error = QString::fromStdString("卡纸：" + std::string(sane_strstatus(SANE_STATUS_JAMMED)));
    EXPECT_EQ(Find<QLabel>("statusLabel")->text(), error);
    QPointer<dsm::SourceDialog> left = dialog;
    TW_PENDINGXFERS pending {};
    EXPECT_EQ(session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
    ASSERT_EQ(session.Disable(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDS(), TWRC_SUCCESS);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->isVisible());
    EXPECT_EQ(left->findChild<QLabel*>("statusLabel")->text(), error);
    EXPECT_EQ(left->findChild<QLabel*>("pageLabel")->text(), "已扫描 3 页，已放入图片列表");
    auto* close = left->findChild<QPushButton*>("cancelButton");
    EXPECT_EQ(close->text(), "关闭");
    EXPECT_FALSE(left->findChild<QPushButton*>("scanButton")->isEnabled());
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&left] { return left.isNull(); }, 5000));
}

class SourceDialogFake : public SourceDialogTest {
protected:
    SourceDialogFake()
        : SourceDialogTest(&FakeSane())
    {
        ResetFakeDevice();
    }
};

// No device: said so, "扫描" disabled, and "刷新" finds one plugged in
// later.
TEST_F(SourceDialogFake, NoDeviceUntilRefreshed)
{
    TheFakeDevice().present = false;
    OpenWithDialog();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return Find<QLabel>("statusLabel")->text() == "未找到扫描仪"; }, 10000));
    EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("refreshButton")->isEnabled());
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->count(), 0);
    TheFakeDevice().present = true;
    Click("refreshButton");
    WaitReady();
    EXPECT_EQ(Find<QComboBox>("deviceCombo")->currentData().toString(), "fake:0");
    EXPECT_TRUE(Find<QLabel>("statusLabel")->text().isEmpty());
    // The tests' device has no modes and no area: nothing to choose there.
    EXPECT_FALSE(Find<QComboBox>("modeCombo")->isEnabled());
    EXPECT_EQ(Items(Find<QComboBox>("pageSizeCombo")), (QStringList { "整个扫描区域" }));
}

// A device with nothing to choose and no device at all: the dialog keeps
// its size and its controls their places.
TEST_F(SourceDialogFake, NothingMovesWithoutADevice)
{
    TheFakeDevice().present = false;
    OpenWithDialog();
    QApplication::processEvents();
    const Layout searching = LayoutOf(dialog);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return Find<QLabel>("statusLabel")->text() == "未找到扫描仪"; }, 10000));
    EXPECT_EQ(LayoutOf(dialog), searching) << "no device";
    TheFakeDevice().present = true;
    Click("refreshButton");
    WaitReady();
    EXPECT_EQ(LayoutOf(dialog), searching) << "a device without choices";
    auto* sources = Find<QComboBox>("sourceCombo");
    EXPECT_EQ(sources->isEnabled(), sources->count() > 1);
}

} // namespace

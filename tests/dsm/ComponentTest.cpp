// The scanner component with the real manager library, against SANE's test
// device: what the program itself does when the user scans.
#include "app/Unit1.h"
#include "scanner/UlvoTwain.h"

#include "support/TestDevice.h"

#include "platform/Bitmap.h"
#include "platform/Component.h"
#include "platform/Gdi.h"
#include "platform/GlobalMemory.h"
#include "platform/Image.h"
#include "platform/Modules.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <ostream>

namespace {

// The component with its session flags open to the test.
class OpenTwain : public TUlvoTwain {
public:
    using TUlvoTwain::DSEnabled;
    using TUlvoTwain::DSMOpen;
    using TUlvoTwain::DSOpen;
    using TUlvoTwain::TUlvoTwain;
};

struct Capture {
    bool none = false;
    RgbImage picture;
    bool sessionOpen = false;
};

RgbImage BitmapToRgb(const TBitmap& bitmap)
{
    RgbImage image { bitmap.Width(), bitmap.Height(), {} };
    image.rgb.reserve(std::size_t(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const TColor colour = bitmap.Pixel(x, y);
            image.rgb.push_back(static_cast<std::uint8_t>(colour & 0xFF));
            image.rgb.push_back(static_cast<std::uint8_t>((colour >> 8) & 0xFF));
            image.rgb.push_back(static_cast<std::uint8_t>((colour >> 16) & 0xFF));
        }
    }
    return image;
}

class Component : public ::testing::Test {
protected:
    void SetUp() override
    {
        SaneTestFolder();
        SetDllDirectory(LIBTWAIN_DIR);
        blocksBefore = GlobalBlockCount();
        contextsBefore = DeviceContextCount();
        objectsBefore = GdiObjectCount();
        threadsBefore = ThreadCount();
        form = std::make_unique<TForm>();
        twain = new OpenTwain(form.get());
        twain->OnCaptrue = [this](TComponent*, TBitmap* bmp) {
            captures.push_back({ bmp == nullptr, bmp ? BitmapToRgb(*bmp) : RgbImage {}, twain->DSMOpen });
        };
        twain->OnErrorMessage = [this](TComponent*, const std::string& text) { reports.push_back(text); };
    }
    void TearDown() override
    {
        form.reset();
        SetDllDirectory(nullptr);
        // Every block, device context and GDI object of the sessions is
        // gone, and so is the source's thread.
        EXPECT_EQ(GlobalBlockCount(), blocksBefore);
        EXPECT_EQ(DeviceContextCount(), contextsBefore);
        EXPECT_EQ(GdiObjectCount(), objectsBefore);
        EXPECT_EQ(ThreadCount(), threadsBefore);
    }

    // Acquires without the source's dialog, so at once with the device's
    // own settings, and waits for the session to end.
    void Scan(TtransferType type, bool feeder, std::size_t pages)
    {
        twain->TransferType = type;
        twain->AutoFeed = feeder;
        twain->Acquire(false);
        ASSERT_TRUE(twain->DSEnabled);
        ASSERT_TRUE(QTest::qWaitFor([&] { return captures.size() >= pages && !twain->DSMOpen; }, 60000));
        EXPECT_TRUE(reports.empty()) << reports.front();
    }

    std::size_t SpoolFiles() const { return SpoolFilesIn(temporary.path().toStdString()); }

    QTemporaryDir temporary;
    TemporaryFolderSetting tmpdir { temporary.path().toStdString() };
    std::unique_ptr<TForm> form;
    OpenTwain* twain = nullptr;
    std::vector<Capture> captures;
    std::vector<std::string> reports;
    std::size_t blocksBefore = 0;
    std::size_t contextsBefore = 0;
    std::size_t objectsBefore = 0;
    std::size_t threadsBefore = 0;
};

struct MechanismCase {
    TtransferType type;
    PictureCase picture;
};

void PrintTo(const MechanismCase& c, std::ostream* os)
{
    *os << int(c.type) << " " << c.picture.name;
}

std::vector<MechanismCase> MechanismCases()
{
    std::vector<MechanismCase> cases;
    for (const TtransferType type : { doNativeTransfer, doFileTransfer, doMemTransfer }) {
        for (const PictureCase& picture : PictureCases())
            cases.push_back({ type, picture });
    }
    return cases;
}

std::string MechanismName(TtransferType type)
{
    switch (type) {
    case doNativeTransfer:
        return "Native";
    case doFileTransfer:
        return "File";
    default:
        return "Memory";
    }
}

class ComponentPicture : public Component, public ::testing::WithParamInterface<MechanismCase> { };

TEST_P(ComponentPicture, DeliversTheDevicesPicture)
{
    const RgbImage expected = ExpectedPicture(GetParam().picture);
    ASSERT_GT(expected.width, 0);
    Scan(GetParam().type, false, 1);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_FALSE(captures[0].none);
    EXPECT_EQ(captures[0].picture.width, expected.width);
    EXPECT_EQ(captures[0].picture.height, expected.height);
    EXPECT_TRUE(captures[0].picture == expected);
    EXPECT_EQ(SpoolFiles(), GetParam().type == doFileTransfer ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, ComponentPicture, ::testing::ValuesIn(MechanismCases()),
    [](const ::testing::TestParamInfo<MechanismCase>& p) {
        return MechanismName(p.param.type) + p.param.picture.name;
    });

class ComponentFeeder : public Component, public ::testing::WithParamInterface<TtransferType> { };

// The feeder's stack of ten: ten pictures in order, the session open until
// the last one, which comes after it has closed.
TEST_P(ComponentFeeder, DeliversTheWholeStack)
{
    TestDeviceSetup setup;
    setup.mode = "Color";
    ConfigureTestDevice(setup);
    const RgbImage expected = ScanimageOracle();
    Scan(GetParam(), true, 10);
    QTest::qWait(50);
    ASSERT_EQ(captures.size(), 10u);
    for (std::size_t i = 0; i < captures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(captures[i].none);
        EXPECT_TRUE(captures[i].picture == expected);
        EXPECT_EQ(captures[i].sessionOpen, i < 9);
    }
    EXPECT_FALSE(twain->DSOpen);
    EXPECT_EQ(SpoolFiles(), GetParam() == doFileTransfer ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, ComponentFeeder,
    ::testing::Values(doNativeTransfer, doFileTransfer, doMemTransfer),
    [](const ::testing::TestParamInfo<TtransferType>& p) { return MechanismName(p.param); });

// A device fault with nothing scanned: the source asks to be closed, the
// component closes, nothing is delivered and nothing reported.
TEST_F(Component, ADeviceFaultClosesTheSessionQuietly)
{
    TestDeviceSetup setup;
    setup.readStatus = "SANE_STATUS_JAMMED";
    ConfigureTestDevice(setup);
    twain->AutoFeed = true;
    twain->Acquire(false);
    ASSERT_TRUE(twain->DSEnabled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !twain->DSMOpen; }, 60000));
    EXPECT_TRUE(captures.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(SpoolFiles(), 0u);
}

// The window going while the device scans: the component closes the
// session, the manager stops the device and waits for it.
TEST_F(Component, DestroyingTheOwnerMidScanStopsEverything)
{
    ConfigureTestDevice(SlowTestDevice());
    twain->AutoFeed = true;
    twain->Acquire(false);
    ASSERT_TRUE(twain->DSEnabled);
    QTest::qWait(400);
    EXPECT_EQ(SpoolFiles(), 1u);
    const auto start = std::chrono::steady_clock::now();
    form.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(captures.empty());
    EXPECT_EQ(SpoolFiles(), 0u);
    EXPECT_TRUE(WorkerProcesses().empty());
}

} // namespace

namespace {

// The program's own window: the scan button opens the source's dialog, its
// "扫描" adds the flatbed's page, with the device's picture (the whole scan
// area), and the session ends by itself.
TEST(ProgramWindow, TheScanButtonAddsTheScannedPage)
{
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    ConfigureTestDevice(PictureCases().at(1).setup);
    const RgbImage expected = ScanimageOracle({ "-l", "0", "-t", "0", "-x", "200", "-y", "200" });
    ASSERT_GT(expected.width, 0);
    SetDllDirectory(LIBTWAIN_DIR);
    auto form = std::make_unique<TForm1>();
    const WNDPROC own = GetWindowLong(form->Handle(), GWL_WNDPROC);
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    auto* dialog = form->findChild<QDialog*>("SourceDialog");
    ASSERT_NE(dialog, nullptr);
    auto* scan = dialog->findChild<QPushButton*>("scanButton");
    ASSERT_TRUE(QTest::qWaitFor([scan] { return scan->isEnabled(); }, 20000)) << dialog->findChild<QLabel*>("statusLabel")->text().toStdString();
    QTest::mouseClick(scan, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return PictureCount == 1 && GetWindowLong(form->Handle(), GWL_WNDPROC) == own; }, 60000));
    EXPECT_EQ(form->Label1->text(), "1");
    EXPECT_TRUE(BitmapToRgb(Pictures[0]->Picture()) == expected);
    // The dialog went with the session, and the library with it.
    EXPECT_EQ(form->findChild<QDialog*>("SourceDialog"), nullptr);
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("libtwain_32.so"), std::string::npos);
    form.reset();
    SetDllDirectory(nullptr);
}

} // namespace

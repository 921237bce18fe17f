#pragma once

#include "support/ReferencePictures.h"

#include <sys/types.h>

// SANE's own test device, enabled for this test process only: a folder with
// a dll.conf naming "test" and a test.conf with the device's defaults, given
// by SANE_CONFIG_DIR. scanimage, run on the same folder, draws the picture
// the pixels are compared with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct TestDeviceSetup {
    std::string mode = "Gray";
    int depth = 8;
    bool handScanner = false;
    bool threePass = false;
    std::string threePassOrder = "RGB";
    double resolution = 25;
    std::string picture = "Color pattern";
    bool invertEndianess = false;
    bool readLimit = false;
    int readLimitSize = 1;
    bool readDelay = false;
    int readDelayDuration = 1000;
    std::string readStatus = "Default";
    bool fuzzyParameters = false;
    int pplLoss = 0;
    int devices = 1;
    // The largest scan area, in millimetres each way.
    double geometryMax = 200.0;
    // The bottom right corner of the area set, in millimetres.
    double brX = 80.0;
    double brY = 100.0;
    // The device's test options, read-return-value among them, settable.
    bool testOptions = false;
};

// Makes the folder (once) and points SANE_CONFIG_DIR at it; every test calls
// it before SANE is first initialised.
const std::string& SaneTestFolder();
// Writes the device's defaults; read at the next sane_init.
void ConfigureTestDevice(const TestDeviceSetup& setup);
// The test.conf that sets them (for a server's test device, say).
std::string TestConf(const TestDeviceSetup& setup);

// What scanimage scans from the test device with the current defaults (and
// any further arguments); an empty picture when it fails.
RgbImage ScanimageOracle(const std::vector<std::string>& arguments = {});
// Every page scanimage's batch scans from the test device (a feeder's stack)
// with the current defaults and `arguments`, in order.
std::vector<RgbImage> ScanimageBatch(const std::vector<std::string>& arguments);
// The picture in a packed DIB (header, colour table, rows bottom-up).
RgbImage DibToRgb(const std::uint8_t* dib, std::size_t size);
// The first `width` columns.
RgbImage Crop(const RgbImage& image, int width);

// A device that takes its time: reads of 64 bytes, 0.2 s apart.
TestDeviceSetup SlowTestDevice();

// Threads of this process, to see a source's thread come and go.
std::size_t ThreadCount();

// Points TMPDIR, where the manager spools and writes its default files, at
// `folder` while it lives.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& folder);
    ~TemporaryFolderSetting();
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::optional<std::string> old_;
};

// Spool files of the manager in `folder`: files there, and files of it that
// the process or its scanning workers still hold open (spooled pages are
// unlinked at once).
std::size_t SpoolFilesIn(const std::string& folder);
// The scanning workers this process has started that are still there
// (zombies included).
std::vector<pid_t> WorkerProcesses();

// One way of setting up the test device, and how to get scanimage's
// picture for it.
struct PictureCase {
    std::string name;
    TestDeviceSetup setup;
    // Columns of the oracle's picture to compare with (0: all), and what
    // scanimage is told beyond the device's defaults.
    int cropTo = 0;
    std::vector<std::string> oracleArguments {};
};
void PrintTo(const PictureCase& c, std::ostream* os);
// Grey, colour, line art, 16 bits, three-pass, and the device's oddities.
std::vector<PictureCase> PictureCases();
// The oracle's picture for the case.
RgbImage ExpectedPicture(const PictureCase& c);

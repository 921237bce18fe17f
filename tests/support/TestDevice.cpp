/*
 * Sets up a SANE configuration of the process's own in a temporary folder, writes the test
 * device's settings there and gets reference pictures by running scanimage on the same settings.
 * SaneTestFolder has to run before SANE starts, as it sets SANE_CONFIG_DIR; the functions here
 * that write test.conf or run scanimage call it themselves. test.conf is the shared state:
 * ConfigureTestDevice replaces it, and ScanimageOracle reads it back for its cache key. The
 * remaining helpers turn pictures into top-down RGB for comparison and look through /proc for
 * threads, workers and spool files.
 */
#include "support/TestDevice.h"

#include "platform/WinBitmap.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

const std::string& SaneTestFolder()
{
    static QTemporaryDir* folder = [] {
        auto* dir = new QTemporaryDir();
        std::ofstream(dir->filePath("dll.conf").toStdString()) << "test\n";
        // The 1 replaces a value inherited from the user's environment. Child processes inherit
        // the new one, which is how scanimage finds the same folder.
        setenv("SANE_CONFIG_DIR", dir->path().toUtf8().constData(), 1);
        // Kept loaded after sane_exit, so that what the test backend itself
        // leaks is reported under its name (and suppressed), not as an
        // unknown module.
        dlopen(SANE_TEST_BACKEND, RTLD_NOW | RTLD_NODELETE);
        return dir;
    }();
    static const std::string path = folder->path().toStdString();
    // The folder object outlives static destruction on purpose; its files
    // still go when the process ends (registered after path, so before its
    // destructor).
    static const bool removedAtExit
        = [] { return std::atexit([] { std::filesystem::remove_all(path); }) == 0; }();
    (void)removedAtExit;
    return path;
}

void ConfigureTestDevice(const TestDeviceSetup& setup)
{
    // Opening truncates the file, so a setup replaces the former one whole. The temporary stream
    // is closed at the end of the statement, before a later sane_init or scanimage reads the file.
    std::ofstream(SaneTestFolder() + "/test.conf") << TestConf(setup);
}

std::string TestConf(const TestDeviceSetup& s)
{
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::ostringstream conf;
    // Every field is written, defaults included, so the result depends on `s` alone. The picture
    // and the status code are quoted because they may hold spaces, as "Color pattern" does.
    conf << "number_of_devices " << s.devices << "\n"
         << "mode " << s.mode << "\n"
         << "depth " << s.depth << "\n"
         << "hand-scanner " << flag(s.handScanner) << "\n"
         << "three-pass " << flag(s.threePass) << "\n"
         << "three-pass-order " << s.threePassOrder << "\n"
         << "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
         << "resolution " << s.resolution << "\n"
         << "test-picture \"" << s.picture << "\"\n"
         << "invert-endianess " << flag(s.invertEndianess) << "\n"
         << "read-limit " << flag(s.readLimit) << "\n"
         << "read-limit-size " << s.readLimitSize << "\n"
         << "read-delay " << flag(s.readDelay) << "\n"
         << "read-delay-duration " << s.readDelayDuration << "\n"
         << "read-status-code \"" << s.readStatus << "\"\n"
         << "fuzzy-parameters " << flag(s.fuzzyParameters) << "\n"
         << "ppl-loss " << s.pplLoss << "\n"
         << "non-blocking false\nselect-fd false\nenable-test-options " << flag(s.testOptions) << "\n"
         << "geometry_min 0.0\ngeometry_max " << s.geometryMax << "\ngeometry_quant 1.0\n"
         << "tl_x 0.0\ntl_y 0.0\nbr_x " << s.brX << "\nbr_y " << s.brY << "\n";
    return conf.str();
}

namespace {
RgbImage PnmToRgb(const QByteArray& data)
{
    return ReadPnm(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
}
} // namespace

RgbImage ScanimageOracle(const std::vector<std::string>& arguments)
{
    SaneTestFolder();
    QStringList args { "-d", "test:0", "--format=pnm" };
    for (const std::string& a : arguments)
        args << QString::fromStdString(a);
    // One picture per setting for the whole run: the same setting is
    // compared with every mechanism.
    std::ifstream confFile(SaneTestFolder() + "/test.conf");
    // The whole text of test.conf is in the key, so a new setup misses the cache even when the
    // arguments are the same.
    const std::string key
        = std::string(std::istreambuf_iterator<char>(confFile), {}) + args.join(" ").toStdString();
    static std::map<std::string, RgbImage> cache;
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    // scanimage on the test device now and then stalls in three-pass mode
    // (its reader and the frames race); another try scans at once.
    QByteArray data;
    QString errors;
    // A clean exit without output counts as a failed try too, since only data ends the loop early.
    // With 15 s to finish and 5 s after a kill, four tries take about 80 s at worst.
    for (int attempt = 0; attempt < 4 && data.isEmpty(); ++attempt) {
        QProcess scanimage;
        scanimage.start("scanimage", args);
        if (scanimage.waitForFinished(15000) && scanimage.exitStatus() == QProcess::NormalExit
            && scanimage.exitCode() == 0) {
            data = scanimage.readAllStandardOutput();
        } else {
            errors += scanimage.readAllStandardError();
            scanimage.kill();
            // Waits for the killed process to go, so that the next try does not run beside it.
            scanimage.waitForFinished(5000);
        }
    }
    if (data.isEmpty()) {
        ADD_FAILURE() << "scanimage failed: " << errors.toStdString();
        return {};
    }
    RgbImage image = PnmToRgb(data);
    // A picture that could not be read is not kept, so a later call with the same key scans again.
    if (image.width > 0)
        cache[key] = image;
    return image;
}

// Reads 1 and 8 bits per pixel through the colour table and other depths as blue, green, red
// triples. Missing, short or inconsistent data gives an empty picture.
RgbImage DibToRgb(const std::uint8_t* dib, std::size_t size)
{
    BITMAPINFOHEADER info {};
    if (!dib || size < sizeof(info))
        return {};
    // Copied out rather than cast, since `dib` is a plain byte pointer with no promise of
    // alignment.
    std::memcpy(&info, dib, sizeof(info));
    const int width = info.biWidth;
    const int height = info.biHeight;
    const int bits = info.biBitCount;
    // biClrUsed of 0 stands for a full table: 2 entries at 1 bit, 256 at 8 bits, none at 24.
    const std::uint32_t colours = info.biClrUsed ? info.biClrUsed : (bits <= 8 ? 1u << bits : 0);
    // Rows are padded to four bytes. 78 pixels at 24 bits are 1872 bits: (1872 + 31) / 32 is 59,
    // times 4 gives 236 bytes, of which 234 hold pixels.
    const std::size_t rowBytes = (std::size_t(width) * bits + 31) / 32 * 4;
    // Goes by the size the header states, so a longer header than BITMAPINFOHEADER is skipped
    // whole.
    const std::uint8_t* table = dib + info.biSize;
    const std::uint8_t* pixels = table + 4 * colours;
    // A negative height, which marks a top-down DIB, is turned away as well: the row order below
    // holds for bottom-up ones.
    if (width <= 0 || height <= 0 || pixels + rowBytes * height > dib + size)
        return {};
    RgbImage image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3) };
    for (int y = 0; y < height; ++y) {
        // Turns the picture over: of 100 rows, y = 0 reads stored row 99.
        const std::uint8_t* row = pixels + rowBytes * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &image.rgb[(std::size_t(y) * width + x) * 3];
            int index = -1;
            // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 7 - 2 =
            // 5.
            if (bits == 1)
                index = (row[x / 8] >> (7 - x % 8)) & 1;
            else if (bits == 8)
                index = row[x];
            if (index >= 0) {
                // Table entries are four bytes, blue, green, red and a reserved one, hence the
                // reversed order.
                out[0] = table[4 * index + 2];
                out[1] = table[4 * index + 1];
                out[2] = table[4 * index];
            } else {
                out[0] = row[3 * x + 2];
                out[1] = row[3 * x + 1];
                out[2] = row[3 * x];
            }
        }
    }
    return image;
}

// `width` must not exceed image.width, because that many pixels are copied from the start of each
// row.
RgbImage Crop(const RgbImage& image, int width)
{
    RgbImage cropped { width, image.height, {} };
    for (int y = 0; y < image.height; ++y) {
        const auto* row = &image.rgb[std::size_t(y) * image.width * 3];
        cropped.rgb.insert(cropped.rgb.end(), row, row + std::size_t(width) * 3);
    }
    return cropped;
}

TestDeviceSetup SlowTestDevice()
{
    TestDeviceSetup setup;
    setup.readDelay = true;
    // In microseconds. With 64 bytes a read, 6400 bytes take 100 reads, about 20 s, which leaves a
    // test time to act in mid-scan.
    setup.readDelayDuration = 200000;
    setup.readLimit = true;
    setup.readLimitSize = 64;
    return setup;
}

// Linux lists one entry per thread in /proc/self/task. The calling thread is among them, so
// compare with an earlier count rather than with 0.
std::size_t ThreadCount()
{
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TemporaryFolderSetting::TemporaryFolderSetting(const std::string& folder)
{
    // The test device's folder lives as long as the process: made first
    // under the setting, it would be made inside this test's folder, counted
    // among its spool files and removed with it.
    SaneTestFolder();
    // The value is copied before setenv below, which may invalidate the pointer. An unset TMPDIR
    // leaves old_ empty, so the destructor can tell it from one set to an empty string.
    if (const char* old = std::getenv("TMPDIR"))
        old_ = old;
    setenv("TMPDIR", folder.c_str(), 1);
}

TemporaryFolderSetting::~TemporaryFolderSetting()
{
    if (old_)
        setenv("TMPDIR", old_->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

std::vector<pid_t> WorkerProcesses()
{
    namespace fs = std::filesystem;
    std::vector<pid_t> workers;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this read; the line then stays empty and the
        // entry is skipped below.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces, so from the
        // last parenthesis.
        const std::size_t close = line.rfind(')');
        const std::size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        // "picmerge-scan-worker" has 20 characters, so the kernel shows "picmerge-scan-w". The
        // test below takes a prefix of the full name, and its minimum of 15 keeps out shorter ones
        // such as "picmerge".
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
            continue;
        // The kernel keeps 15 characters of the name.
        if (parent == getpid() && std::string("picmerge-scan-worker").rfind(comm, 0) == 0 && comm.size() >= 15)
            workers.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return workers;
}

// Adds directory entries and open descriptors without matching them up, so 0 means neither is
// left, while a larger number need not be that many distinct files.
std::size_t SpoolFilesIn(const std::string& folder)
{
    namespace fs = std::filesystem;
    // Throws when `folder` does not exist, unlike the /proc walks below, which take an error code
    // on opening.
    std::size_t count = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    std::error_code error;
    // Pages are spooled by the scanning worker and handed over when done.
    std::vector<std::string> holders { "/proc/self/fd" };
    for (pid_t worker : WorkerProcesses())
        holders.push_back("/proc/" + std::to_string(worker) + "/fd");
    for (const std::string& holder : holders) {
        for (const auto& entry : fs::directory_iterator(holder, error)) {
            // For an unlinked file Linux gives the old path with " (deleted)" after it, so the
            // prefix still matches. The added slash keeps /tmp/ab from counting as part of /tmp/a.
            // A descriptor closed meanwhile sets `error` and is passed over.
            const fs::path target = fs::read_symlink(entry.path(), error);
            if (!error && target.string().rfind(folder + "/", 0) == 0)
                ++count;
        }
    }
    return count;
}

void PrintTo(const PictureCase& c, std::ostream* os)
{
    *os << c.name;
}

namespace {
TestDeviceSetup Setup(const std::function<void(TestDeviceSetup&)>& change)
{
    TestDeviceSetup setup;
    change(setup);
    return setup;
}
} // namespace

std::vector<PictureCase> PictureCases()
{
    // In PixelsLost, 78 is the width of the default area: 80 mm / 25.4 * 25 dpi = 78.7, cut to 78.
    // With 3 pixels lost, 75 columns are compared; scanimage itself is run with no loss.
    return {
        PictureCase { "Grey", Setup([](auto&) {}) },
        PictureCase { "Colour", Setup([](auto& s) { s.mode = "Color"; }) },
        PictureCase { "LineArt", Setup([](auto& s) { s.depth = 1; }) },
        PictureCase { "Grey16", Setup([](auto& s) { s.depth = 16; }) },
        PictureCase { "Colour16", Setup([](auto& s) { s.mode = "Color", s.depth = 16; }) },
        PictureCase { "ThreePass", Setup([](auto& s) { s.mode = "Color", s.threePass = true; }) },
        PictureCase { "ThreePassBlueFirst",
            Setup([](auto& s) { s.mode = "Color", s.threePass = true, s.threePassOrder = "BGR"; }) },
        PictureCase { "HandScanner", Setup([](auto& s) { s.handScanner = true; }) },
        PictureCase { "FuzzyParameters", Setup([](auto& s) { s.mode = "Color", s.fuzzyParameters = true; }) },
        // Lines longer than their pixels: the lost pixels are the last ones.
        PictureCase { "PixelsLost", Setup([](auto& s) { s.mode = "Color", s.pplLoss = 3; }), 78 - 3,
            { "--ppl-loss=0" } },
        PictureCase { "ReadLimit", Setup([](auto& s) { s.readLimit = true, s.readLimitSize = 7; }) },
        PictureCase { "OtherByteOrder", Setup([](auto& s) { s.depth = 16, s.invertEndianess = true; }) },
    };
}

// Leaves the case's setup in test.conf, so a SANE session initialised afterwards scans with the
// same settings as the oracle.
RgbImage ExpectedPicture(const PictureCase& c)
{
    ConfigureTestDevice(c.setup);
    RgbImage expected = ScanimageOracle(c.oracleArguments);
    if (c.cropTo && expected.width > 0)
        expected = Crop(expected, c.cropTo);
    return expected;
}

std::vector<RgbImage> ScanimageBatch(const std::vector<std::string>& arguments)
{
    SaneTestFolder();
    QTemporaryDir folder;
    // scanimage fills in %d, starting from 1, which the reading loop below relies on.
    QStringList args { "-d", "test:0", "--format=pnm", "--batch=" + folder.filePath("page%d.pnm") };
    for (const std::string& a : arguments)
        args << QString::fromStdString(a);
    QProcess scanimage;
    scanimage.start("scanimage", args);
    if (!scanimage.waitForFinished(60000) || scanimage.exitStatus() != QProcess::NormalExit
        || scanimage.exitCode() != 0) {
        ADD_FAILURE() << "waited 60 s for scanimage's batch: " << scanimage.readAllStandardError().toStdString();
        scanimage.kill();
        scanimage.waitForFinished(5000);
        return {};
    }
    std::vector<RgbImage> pages;
    // The first number without a file ends the stack. Pages are read into memory here because
    // `folder` is deleted on return.
    for (int page = 1;; ++page) {
        QFile file(folder.filePath(QString("page%1.pnm").arg(page)));
        if (!file.open(QIODevice::ReadOnly))
            break;
        pages.push_back(PnmToRgb(file.readAll()));
        // The empty picture stays in the list, so that page n is still at index n - 1.
        if (pages.back().width == 0)
            ADD_FAILURE() << "scanimage's page " << page << " is no PNM picture";
    }
    return pages;
}

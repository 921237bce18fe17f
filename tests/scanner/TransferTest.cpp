/*
 * The tests play a scripted scanner source against the component under test and check which calls
 * reach the source, which pictures come out and which errors are reported. A test first queues
 * answers (used once, in order) or installs standing ones, then calls Transfer, which opens a
 * session and sends the message that announces the images. The whole batch runs inside that
 * SendMessage, so the script has to be complete before it. Afterwards the recorded calls, the
 * captures and the reports are compared with what was expected. These three lists and the script
 * persist within a test, so table-driven tests clear what an earlier case would leave behind.
 */
#include "DibFixtures.h"
#include "ScannerFixture.h"

#include "platform/GlobalMemory.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using scripted::Answer;
using scripted::Doing;
using CallNames = std::vector<std::string>;

// Any message in the private WM_USER range would do. What matters is that SetUp maps this number
// to MSG_XFERREADY, so sending it to the window makes the source announce its images.
constexpr UINT kXferReady = WM_USER + 30;

// The names are compared as text with what NamesFrom returns, so the spelling must match exactly.
// Error reports use the same form, but some code paths put blanks around the slashes, and the
// tests tell those apart.
const std::string kNativeGet = "DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET";
const std::string kEndXfer = "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER";
const std::string kFileGet = "DG_CONTROL/DAT_SETUPFILEXFER/MSG_GET";
const std::string kFileSet = "DG_CONTROL/DAT_SETUPFILEXFER/MSG_SET";
const std::string kImageFile = "DG_IMAGE/DAT_IMAGEFILEXFER/MSG_GET";
const std::string kImageInfo = "DG_IMAGE/DAT_IMAGEINFO/MSG_GET";
const std::string kSetupMem = "DG_CONTROL/DAT_SETUPMEMXFER/MSG_GET";
const std::string kCapCurrent = "DG_CONTROL/DAT_CAPABILITY/MSG_GETCURRENT";
const std::string kPalette = "DG_IMAGE/DAT_PALETTE8/MSG_GET";
const std::string kStrip = "DG_IMAGE/DAT_IMAGEMEMXFER/MSG_GET";
// These are the calls that end a session, in the order the tests expect: disable the source, close
// it, then close the manager. They are appended to an expected call list whenever a case ends with
// the session closed.
const std::string kClosing[] = { kDisableDS, kCloseDS, kCloseDSM };

class TransferTest : public ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        // The source claims the message as its own (TWRC_DSEVENT) and hands back MSG_XFERREADY,
        // which starts the transfer loop.
        dsm.events[kXferReady] = Answer(TWRC_DSEVENT, MSG_XFERREADY);
    }
    // Opens a session with the given mechanism and lets the source announce
    // its images; returns the index of the first call of the transfer.
    std::size_t Transfer(TtransferType type)
    {
        // The mechanism is chosen before Acquire, so the session opens with it already set.
        twain->TransferType = type;
        twain->Acquire(true);
        EXPECT_TRUE(twain->DSEnabled);
        // The index has to be taken before the message is sent, because SendMessage returns after
        // the batch has run. With 6 calls recorded so far, the offer becomes call 6 and the
        // transfer begins at 7.
        const std::size_t first = dsm.calls.size() + 1; // behind the offer itself
        SendMessage(window, kXferReady, 0, 0);
        return first;
    }
    bool Closed() const { return AllClosed(); }
    // Reduces the reports to their texts in the order they arrived, so that one comparison checks
    // number, order and wording.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& r : reports)
            texts.push_back(r.text);
        return texts;
    }
};

// Native transfer.

using NativeTransfer = TransferTest;

// Each image has its own width and colour, so a swapped, repeated or lost one shows. The last
// picture must be delivered with the manager already closed, which lets a handler start a new scan
// from there.
TEST_F(NativeTransfer, ThreeImagesArriveInOrderAndTheSessionClosesBeforeTheLast)
{
    const TColor colours[] = { 0x0000FF, 0x00FF00, 0xFF0000 };
    for (int i = 0; i < 3; ++i) {
        dsm.Queue(
            DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, NativeImage(DibBlock(SolidShape(3 + i, 2, colours[i]))));
        // Counts of 2, 1 and 0 say how many images are still to come after this one. The 0 ends
        // the loop and triggers the closing calls.
        dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(static_cast<TW_UINT16>(2 - i)));
    }
    const std::size_t first = Transfer(doNativeTransfer);

    EXPECT_EQ(NamesFrom(first),
        (CallNames { kNativeGet, kEndXfer, kNativeGet, kEndXfer, kNativeGet, kEndXfer, kDisableDS, kCloseDS,
            kCloseDSM }));
    // This has to be an ASSERT, since the loop below indexes captures and would read past its end
    // if fewer had arrived.
    ASSERT_EQ(captures.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(captures[i].none);
        EXPECT_EQ(captures[i].bitmap.Width(), 3 + i);
        EXPECT_EQ(captures[i].bitmap.Pixel(1, 1), colours[i]);
        // True for images 0 and 1, false for image 2: the session is shut before the final
        // delivery, not after it.
        EXPECT_EQ(captures[i].dsmOpen, i < 2);
    }
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(reports.empty());
}

// Runs the native loop through return codes, handles and counts. The rule the table pins down is
// that each pass makes one image request and one MSG_ENDXFER whatever the first returned, and that
// the Count brought by the latter decides whether another pass follows.
TEST_F(NativeTransfer, CountCases)
{
    // A step is one pass of the loop: the answer to the image request and the answer to the
    // MSG_ENDXFER that follows it.
    struct Step {
        TW_UINT16 code; // of MSG_GET
        bool image; // a real block, else the handle given below
        TW_HANDLE handle;
        TW_UINT16 count; // after MSG_ENDXFER
        TW_UINT16 endCode;
    };
    struct CountCase {
        std::string name;
        std::vector<Step> steps;
        std::vector<bool> none; // per event
        // False for the cases where the source says done but gives 0, 1 or 32 as handle: the
        // picture is empty and the session stays open, although Count is 0. A cancel with Count 0
        // does close it.
        bool closed;
        std::vector<std::string> texts;
    };
    // A failing MSG_ENDXFER does not end the batch by itself. If it brings a new Count, as in 2
    // after the first image, the loop goes on. If Count is 0, or still the 2 of the pass before,
    // the batch ends, because a stale value would otherwise keep the loop running for ever. In all
    // of these cases the failure is reported once.
    const std::vector<CountCase> cases {
        { "0xFFFF counts as more",
            { { TWRC_XFERDONE, true, 0, 0xFFFF, 0 }, { TWRC_XFERDONE, true, 0, 0xFFFF, 0 },
                { TWRC_XFERDONE, true, 0, 0, 0 } },
            { false, false, false }, true, {} },
        { "cancel", { { TWRC_CANCEL, false, 0, 0, 0 } }, { true }, true, {} },
        { "done with handle 0 keeps the session", { { TWRC_XFERDONE, false, 0, 0, 0 } }, { true }, false,
            {} },
        { "done with handle 32 is no image", { { TWRC_XFERDONE, false, 32, 0, 0 } }, { true }, false, {} },
        { "done with handle 1 is no image", { { TWRC_XFERDONE, false, 1, 0, 0 } }, { true }, false, {} },
        { "failure mid-batch goes on",
            { { TWRC_XFERDONE, true, 0, 3, 0 }, { TWRC_FAILURE, false, 0, 2, 0 },
                { TWRC_XFERDONE, true, 0, 0, 0 } },
            { false, true, false }, true, {} },
        { "a failing MSG_ENDXFER keeps Count 0 and ends", { { TWRC_XFERDONE, true, 0, 0, TWRC_FAILURE } },
            { false }, true, { "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" } },
        { "cancel with a failing MSG_ENDXFER", { { TWRC_CANCEL, false, 0, 0, TWRC_FAILURE } }, { true }, true,
            { "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" } },
        { "a failing MSG_ENDXFER that brings a Count goes on",
            { { TWRC_XFERDONE, true, 0, 2, TWRC_FAILURE }, { TWRC_XFERDONE, true, 0, 0, 0 } },
            { false, false }, true, { "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" } },
        { "a failing MSG_ENDXFER that leaves Count as it was ends the batch",
            { { TWRC_XFERDONE, true, 0, 2, 0 }, { TWRC_FAILURE, false, 0, 2, TWRC_FAILURE } },
            { false, true }, true, { "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer left unused by one case would be taken as the first answer of the next, so the
        // queue is emptied together with the results.
        dsm.queued.clear();
        captures.clear();
        reports.clear();
        for (const Step& s : c.steps) {
            // Answers are queued per triplet, so the image answers and the end answers form two
            // separate sequences that the loop consumes in step.
            dsm.Queue(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET,
                NativeImage(s.image ? DibBlock(SolidShape(2, 2, 0x808080)) : s.handle, s.code));
            dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(s.count, s.endCode));
        }
        const std::size_t first = Transfer(doNativeTransfer);
        CallNames expected;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Failed and cancelled images need their MSG_ENDXFER too, so every step contributes
            // both calls.
            expected.push_back(kNativeGet);
            expected.push_back(kEndXfer);
        }
        if (c.closed)
            expected.insert(expected.end(), std::begin(kClosing), std::end(kClosing));
        EXPECT_EQ(NamesFrom(first), expected);
        ASSERT_EQ(captures.size(), c.none.size());
        for (std::size_t i = 0; i < c.none.size(); ++i)
            EXPECT_EQ(captures[i].none, c.none[i]) << i;
        EXPECT_EQ(Closed(), c.closed);
        EXPECT_EQ(Texts(), c.texts);
        // Cases that keep the session would otherwise leave it open for the next Acquire.
        twain->CloseSession();
    }
}

// Count promises two more images, but the handler closes the session while the first is being
// delivered. The loop has to notice this after the handler returns and must not ask the closed
// source for another picture.
TEST_F(NativeTransfer, ASourceClosedDuringTheBatchEndsIt)
{
    dsm.Queue(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, NativeImage(DibBlock(SolidShape(2, 2, 0))));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(2));
    // Replaces the fixture's handler. An empty capture is enough here, since the test counts
    // deliveries and does not look at the pixels.
    twain->OnCaptrue = [this](TComponent*, TBitmap*) {
        captures.push_back({});
        twain->CloseSession(); // as a close request handled in a nested loop would
    };
    Transfer(doNativeTransfer);
    EXPECT_EQ(captures.size(), 1u);
    EXPECT_EQ(dsm.Calls(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET).size(), 1u);
}

// File transfer.

// A Windows bitmap file: the file header and the DIB behind it.
std::vector<std::uint8_t> BitmapFile(const DibShape& shape, std::optional<DWORD> bfSize = std::nullopt)
{
    const std::vector<std::uint8_t> dib = DibBytes(shape);
    BITMAPFILEHEADER header {};
    // The bytes 'B' and 'M' that open every bitmap file, as a little-endian word.
    header.bfType = 0x4D42;
    // Without an argument the header states the true length. A value that is passed, 0 included,
    // is written as it is, which lets tests describe files whose header disagrees with their
    // length.
    header.bfSize = bfSize.value_or(static_cast<DWORD>(dib.size() + sizeof(header)));
    // 14 bytes of file header plus 40 of info header: where the pixels start in an image without a
    // colour table.
    header.bfOffBits = 54;
    std::vector<std::uint8_t> file(sizeof(header) + dib.size());
    std::memcpy(file.data(), &header, sizeof(header));
    std::copy(dib.begin(), dib.end(), file.begin() + sizeof(header));
    return file;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // Truncation matters when the name already exists: old bytes behind a shorter new image would
    // change the file's length, which is one of the things tested here.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The source writes `bytes` into the file it was given.
scripted::Reply WritesFile(std::shared_ptr<std::string> name, std::vector<std::uint8_t> bytes)
{
    // The name is shared and not copied, because the reply is queued before the program has told
    // the source any name. It is read when the reply runs, after MSG_SET has filled it in.
    return Doing([name, bytes](const scripted::Call&, TW_MEMREF) { WriteFile(*name, bytes); }, TWRC_XFERDONE);
}

// Adds a scripted source that listens to MSG_SET. It stores the name in `current`, where the
// queued WritesFile replies find it, so such a source writes exactly to the file it was told and
// not to one the test assumed.
class FileTransfer : public TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        // Remembers the name each MSG_SET names, and what lay there then.
        dsm.Always(
            DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, Doing([this](const scripted::Call&, TW_MEMREF data) {
                // A queued answer for MSG_SET takes the place of this one, and then neither the
                // name nor the size is recorded for that call.
                const auto* setup = static_cast<const TW_SETUPFILEXFER*>(data);
                *current = setup->FileName;
                setups.push_back(*setup);
                // -1 stands for no file at all, which keeps it apart from 0, an existing empty
                // file.
                sizesAtSet.push_back(QFileInfo(QString::fromStdString(*current)).exists()
                        ? QFileInfo(QString::fromStdString(*current)).size()
                        : -1);
            }));
    }
    std::string Path(const std::string& name) const
    {
        return folder.filePath(QString::fromStdString(name)).toStdString();
    }
    // Installs a handler that notes the name it was offered and answers with a fixed one. An empty
    // answer means the application has no wish, and the source's default name is used.
    void NameFromHandler(std::string name)
    {
        twain->OnFileNameNeeded = [this, name](TComponent*, std::string& fileName) {
            namesAsked.push_back(fileName);
            fileName = name;
        };
    }
    // The directory is removed with its contents when the fixture is destroyed, so files the
    // component leaves in place need no cleaning up.
    QTemporaryDir folder;
    std::shared_ptr<std::string> current = std::make_shared<std::string>();
    std::vector<TW_SETUPFILEXFER> setups;
    std::vector<qint64> sizesAtSet;
    std::vector<std::string> namesAsked;
};

// The application's own file must be emptied before the source hears of it, requested as BMP
// whatever else the source could write, and still exist after it was read back.
TEST_F(FileTransfer, TheApplicationsFileIsCreatedEmptyPassedAsBmpReadBackAndLeft)
{
    const std::string path = Path("scan.bmp");
    // The old content makes the later size check meaningful: 0 bytes at MSG_SET can only come from
    // the program having emptied these 500.
    WriteFile(path, std::vector<std::uint8_t>(500, 7));
    NameFromHandler(path);
    const DibShape image = SolidShape(5, 4, 0x336699);
    dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, WritesFile(current, BitmapFile(image)));
    const std::size_t first = Transfer(doFileTransfer);

    EXPECT_EQ(
        NamesFrom(first), (CallNames { kFileSet, kImageFile, kEndXfer, kDisableDS, kCloseDS, kCloseDSM }));
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(std::string(setups[0].FileName), path);
    EXPECT_EQ(setups[0].Format, TWFF_BMP);
    EXPECT_EQ(setups[0].VRefNum, 0);
    EXPECT_EQ(sizesAtSet[0], 0) << "created empty before the source was told";
    // The handler is asked once for the one image and starts from an empty name, not from a
    // leftover.
    EXPECT_EQ(namesAsked, (std::vector<std::string> { "" }));
    ASSERT_EQ(captures.size(), 1u);
    // As in the native case, the last image arrives after the session was closed.
    EXPECT_FALSE(captures[0].dsmOpen);
    ASSERT_EQ(captures[0].bitmap.Width(), 5);
    EXPECT_EQ(captures[0].bitmap.Pixel(4, 3), 0x336699u);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
    EXPECT_TRUE(reports.empty());
}

// With no handler, or a handler that leaves the name empty, the program asks the source for its
// default first. That adds one MSG_GET in front of the usual calls.
TEST_F(FileTransfer, WithoutANameTheSourcesOwnIsUsed)
{
    const std::string path = Path("default.bmp");
    // TIFF and 9 are deliberately not what the program should pass on. The expectations below show
    // that it takes over the name alone and sets format and volume itself.
    dsm.Always(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, Doing([path](const scripted::Call&, TW_MEMREF data) {
        auto* query = static_cast<TW_SETUPFILEXFER*>(data);
        std::strcpy(query->FileName, path.c_str());
        query->Format = TWFF_TIFF;
        query->VRefNum = 9;
    }));
    for (const bool handler : { false, true }) {
        SCOPED_TRACE(handler);
        captures.clear();
        setups.clear();
        twain->OnFileNameNeeded = nullptr;
        if (handler)
            NameFromHandler("");
        dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET,
            WritesFile(current, BitmapFile(SolidShape(2, 2, 0x010203))));
        const std::size_t first = Transfer(doFileTransfer);
        EXPECT_EQ(NamesFrom(first),
            (CallNames { kFileGet, kFileSet, kImageFile, kEndXfer, kDisableDS, kCloseDS, kCloseDSM }));
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(std::string(setups[0].FileName), path);
        EXPECT_EQ(setups[0].Format, TWFF_BMP);
        EXPECT_EQ(setups[0].VRefNum, 0);
        ASSERT_EQ(captures.size(), 1u);
        EXPECT_EQ(captures[0].bitmap.Pixel(1, 1), 0x010203u);
    }
}

// The length of the image is taken from bfSize, with two exceptions: 0 means the file's real
// length, and a file shorter than promised is filled up with zero bytes.
TEST_F(FileTransfer, SizesFromTheFileHeader)
{
    // 150 x 150 at 24 bits: 67,840 bytes behind the file header, read in
    // chunks of 32768, 32768 and the rest.
    DibShape big;
    // A row is 450 bytes padded to 452, so 150 rows and the 40-byte header make 67,840. Two full
    // chunks leave 2,304 bytes for the third read.
    big.width = 150;
    big.height = 150;
    big.bits = 24;
    // The value depends on both coordinates, so a chunk stored at the wrong place or read twice
    // shows up as wrong pixels.
    big.pixel = [](int x, int y) { return static_cast<std::uint32_t>((x * 7 + y * 131) & 0xFFFFFF); };
    const std::vector<std::uint8_t> bigFile = BitmapFile(big);
    // The two bounds guard the premise of the case: should the image or the fixture change, the
    // test fails here and does not quietly stop covering three reads.
    ASSERT_GT(bigFile.size() - 14, 2u * 32768);
    ASSERT_LT(bigFile.size() - 14, 3u * 32768);

    DibShape small = SolidShape(4, 4, 0x445566);
    // The two halves differ in colour, so the truncated case can prove that the lower rows
    // survived and that the upper ones are really missing.
    small.pixel = [](int, int y) { return y < 2 ? 0x445566u : 0x112233u; };
    std::vector<std::uint8_t> truncated = BitmapFile(small);
    const std::size_t full = truncated.size();
    // A row of four 24-bit pixels takes 12 bytes, so the file shrinks from 102 to 78 bytes.
    truncated.resize(full - 2 * 12); // the file lacks the top two rows (stored last)

    struct SizeCase {
        std::string name;
        DibShape shape;
        std::vector<std::uint8_t> file;
    };
    const std::vector<SizeCase> cases {
        { "across three reads", big, bigFile },
        { "bfSize 0 takes the file's length", small, BitmapFile(small, 0) },
        { "bfSize larger than the file: the rest is zero", small, {} },
    };
    NameFromHandler(Path("sized.bmp"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captures.clear();
        std::vector<std::uint8_t> file = c.file;
        // The empty vector marks the truncated case. It is also what tells the pixel check below
        // to expect black.
        if (file.empty()) {
            file = truncated;
            const DWORD bfSize = static_cast<DWORD>(full);
            // bfSize lies at offset 2, behind the two-byte type. It promises 102 bytes where 78
            // are present, so 24 have to be filled in.
            std::memcpy(file.data() + 2, &bfSize, sizeof(bfSize));
        }
        dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, WritesFile(current, file));
        Transfer(doFileTransfer);
        ASSERT_EQ(captures.size(), 1u);
        const TBitmap& bmp = captures[0].bitmap;
        ASSERT_EQ(bmp.Width(), c.shape.width);
        for (int y = 0; y < c.shape.height; ++y)
            for (int x = 0; x < c.shape.width; ++x) {
                // Rows are stored bottom first, so the file still holds y = 3 and y = 2, and the
                // zero fill becomes y = 1 and y = 0.
                const TColor want = c.file.empty() && y < 2 ? clBlack : ShapeColour(c.shape, x, y);
                ASSERT_EQ(bmp.Pixel(x, y), want) << x << "," << y;
            }
    }
}

// The three endings differ in what happens to the session: a cancel with nothing pending closes
// it, a failure leaves it open even with images pending, and a name refused with something other
// than a failure only costs that one image.
TEST_F(FileTransfer, EndingsOfAnImage)
{
    NameFromHandler(Path("endings.bmp"));
    // Cancel with nothing pending: ended, closed, delivered as no image.
    dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, Answer(TWRC_CANCEL));
    std::size_t first = Transfer(doFileTransfer);
    EXPECT_EQ(
        NamesFrom(first), (CallNames { kFileSet, kImageFile, kEndXfer, kDisableDS, kCloseDS, kCloseDSM }));
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);

    // A failure with two still pending: no image, the session stays, the loop ends.
    captures.clear();
    dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, Answer(TWRC_FAILURE));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(2));
    first = Transfer(doFileTransfer);
    EXPECT_EQ(NamesFrom(first), (CallNames { kFileSet, kImageFile, kEndXfer }));
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
    // Unlike a failure in native transfer, this one stops the loop although two images are
    // announced, and leaves the closing to the application.
    EXPECT_TRUE(twain->DSEnabled);
    twain->CloseSession();

    // A refused MSG_SET that is not a failure: reported, no image, next pass.
    captures.clear();
    namesAsked.clear();
    // This single answer covers the first MSG_SET. The second falls through to the standing reply,
    // which records the name that WritesFile then needs.
    dsm.Queue(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, Answer(TWRC_CHECKSTATUS));
    // The end of the refused image fails as well but brings Count 1, so another pass follows.
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(1, TWRC_FAILURE));
    dsm.Queue(
        DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, WritesFile(current, BitmapFile(SolidShape(2, 2, 0xABCDEF))));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(0, TWRC_FAILURE));
    first = Transfer(doFileTransfer);
    EXPECT_EQ(NamesFrom(first),
        (CallNames { kFileSet, kEndXfer, kFileSet, kImageFile, kEndXfer, kDisableDS, kCloseDS, kCloseDSM }));
    // The name is requested anew for each image, including the one after a refused name.
    EXPECT_EQ(namesAsked.size(), 2u);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(captures[0].none);
    EXPECT_EQ(captures[1].bitmap.Pixel(0, 0), 0xABCDEFu);
    // The two spellings of MSG_ENDXFER belong to two places in the program: without blanks after
    // the refused name, with blanks after the image that was read. Making them alike would break
    // this comparison.
    EXPECT_EQ(Texts(),
        (std::vector<std::string> { "DG_CONTROL/DAT_SETUPFILEXFER/MSG_SET",
            "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER", "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER" }));
}

// A name is checked by creating the file before any call to the source. If that is impossible, or
// the name is too long to pass on, the loop stops with a report, nothing is delivered and the
// session stays open.
TEST_F(FileTransfer, NamesThatCannotBeCreatedEndTheLoopBeforeTheSourceIsTold)
{
    const std::string base = folder.path().toStdString() + "/";
    const std::string longName = base + std::string(300, 'n') + ".bmp";
    // Padded so that the whole path has exactly 256 characters. A folder path of 20 characters
    // including the slash is followed by 236 times 'x'. TWAIN's file name field holds 255
    // characters and the terminating zero, so this is the shortest name that no longer fits.
    const std::string tooLong = base + std::string(256 - base.size(), 'x');
    const std::string fits = base + std::string(255 - base.size(), 'y');
    ASSERT_EQ(tooLong.size(), 256u);
    // Three different reasons to refuse: far too long, one character too long, and short enough
    // but in a folder that does not exist.
    for (const std::string& name : { longName, tooLong, Path("missing-folder/x.bmp") }) {
        SCOPED_TRACE(name.size());
        reports.clear();
        NameFromHandler(name);
        const std::size_t first = Transfer(doFileTransfer);
        // Not even MSG_ENDXFER is sent, as the loop is left before the transfer of an image has
        // begun.
        EXPECT_TRUE(NamesFrom(first).empty());
        EXPECT_EQ(Texts(), (std::vector<std::string> { "Unable to create file for file transfer" }));
        EXPECT_TRUE(captures.empty());
        EXPECT_TRUE(twain->DSEnabled);
        twain->CloseSession();
    }
    // Nothing was made under a name cut to 255 characters.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tooLong.substr(0, 255))));

    // 255 characters is still a name.
    NameFromHandler(fits);
    dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, WritesFile(current, BitmapFile(SolidShape(1, 1, 0))));
    Transfer(doFileTransfer);
    // The count of one also shows that none of the three refused names reached the source.
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(std::string(setups[0].FileName), fits);
    EXPECT_EQ(captures.size(), 1u);
}

// The file ends one byte before the info header is complete, and the result must be an empty
// picture, not a bitmap built from a partial header.
TEST_F(FileTransfer, AFileTooShortForABitmapHeaderIsNoImage)
{
    NameFromHandler(Path("short.bmp"));
    std::vector<std::uint8_t> file = BitmapFile(SolidShape(1, 1, 0));
    file.resize(53);
    // With bfSize 0 the real length of 53 counts, which leaves 39 bytes behind the file header
    // where 40 are needed. A larger bfSize would have the missing byte filled with zero, and the
    // header would seem complete.
    const DWORD bfSize = 0;
    std::memcpy(file.data() + 2, &bfSize, sizeof(bfSize));
    dsm.Queue(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, WritesFile(current, file));
    Transfer(doFileTransfer);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
}

// Memory transfer.

// A source that sends an image in strips: rows top row first, each padded to
// four bytes, red first in each pixel.
struct StripSource {
    TW_IMAGEINFO info {};
    // The buffer size the source recommends. The program uses it both to size its block and as the
    // length of the strips it offers. Tests may change it after Install, because the replies read
    // the fields when they are called.
    TW_UINT32 preferred = 64;
    std::vector<std::uint8_t> data; // every row, top first
    std::size_t stripBytes = 0; // 0: as much as Length allows
    // How far into `data` the current image has got. Zero marks the first strip of an image, where
    // the block's header is inspected.
    std::size_t sent = 0;
    std::vector<TW_IMAGEMEMXFER> strips; // as offered
    // Has to equal the number of entries the program writes, as Strip counts back from the pixels
    // to find the header. Make sets the usual value for the depth; a test with another table size
    // overrides it before the transfer.
    std::size_t entries = 0; // the colour table expected in the block
    // Kept from the first image alone, together with its table. `headers` holds one for every
    // image of the batch.
    BITMAPINFOHEADER header {}; // the block's header at the first strip
    std::vector<RGBQUAD> table;
    std::vector<BITMAPINFOHEADER> headers; // each image's, at its first strip

    static std::shared_ptr<StripSource> Make(
        int width, int height, int bits, TW_INT16 pixelType, std::function<std::uint32_t(int, int)> pixel)
    {
        auto s = std::make_shared<StripSource>();
        // No table for 24 bits, two colours for 1 bit and 256 otherwise.
        s->entries = bits == 24 ? 0 : (bits == 1 ? 2 : 256);
        s->info.ImageWidth = width;
        s->info.ImageLength = height;
        s->info.BitsPerPixel = static_cast<TW_INT16>(bits);
        s->info.PixelType = pixelType;
        // Rows are padded to four bytes: 10 pixels of 8 bits take 12 bytes, so a 10 x 5 image is
        // 60 bytes long.
        const std::size_t stride = TBitmap::StrideFor(width, bits);
        s->data.assign(stride * static_cast<std::size_t>(height), 0);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = s->data.data() + stride * static_cast<std::size_t>(y);
            for (int x = 0; x < width; ++x) {
                const std::uint32_t v = pixel(x, y);
                // A pixel value has red in its lowest byte, as a TColor does, so the same function
                // can both fill the source and serve as expectation for the finished bitmap.
                if (bits == 24) {
                    row[3 * x] = static_cast<std::uint8_t>(v); // red
                    row[3 * x + 1] = static_cast<std::uint8_t>(v >> 8);
                    row[3 * x + 2] = static_cast<std::uint8_t>(v >> 16);
                } else if (bits == 8) {
                    row[x] = static_cast<std::uint8_t>(v);
                } else if (bits == 1 && (v & 1)) {
                    // The leftmost pixel is the highest bit: x = 9 falls into byte 1 with mask
                    // 0x40.
                    row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                }
            }
        }
        return s;
    }

    // Makes the scripted manager answer the three queries of a memory transfer from this object.
    // The replies share ownership of it, so a test may drop its own pointer and the source still
    // lives as long as they are installed.
    void Install(scripted::State& dsm, const std::shared_ptr<StripSource>& self)
    {
        dsm.Always(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, Doing([self](const scripted::Call&, TW_MEMREF d) {
            *static_cast<pTW_IMAGEINFO>(d) = self->info;
        }));
        // Minimum, maximum and preferred size, in that order. The tests vary the last one.
        dsm.Always(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, Doing([self](const scripted::Call&, TW_MEMREF d) {
            *static_cast<pTW_SETUPMEMXFER>(d) = TW_SETUPMEMXFER { 16, 4096, self->preferred };
        }));
        // The return code depends on how much is left, so it is worked out at each call and not
        // fixed beforehand.
        dsm.Always(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET,
            scripted::Deciding([self](const scripted::Call&, TW_MEMREF d) -> std::optional<TW_UINT16> {
                return self->Strip(*static_cast<pTW_IMAGEMEMXFER>(d));
            }));
    }

    // Writes the next strip; done once everything was written.
    TW_UINT16 Strip(TW_IMAGEMEMXFER& strip)
    {
        // Copied before BytesWritten is filled in, so the list shows what the program offered and
        // not what the source made of it.
        strips.push_back(strip);
        const auto* at = static_cast<const std::uint8_t*>(strip.Memory.TheMem);
        if (sent == 0) {
            // The header lies before the first strip, behind the table the
            // test expects.
            BITMAPINFOHEADER seen {};
            // The block is laid out as header, colour table, pixels, so with 256 entries the
            // header starts 1,064 bytes before the first strip. Copying it out avoids relying on
            // the alignment of that address.
            std::memcpy(&seen, at - 40 - 4 * entries, sizeof(seen));
            headers.push_back(seen);
            if (headers.size() == 1) {
                header = seen;
                table.resize(entries);
                if (entries)
                    std::memcpy(table.data(), at - 4 * entries, 4 * entries);
            }
        }
        // A strip is limited by the room offered, by what remains of the image and, if set, by
        // stripBytes. The source therefore never writes beyond the Length it was given.
        std::size_t n = std::min<std::size_t>(strip.Memory.Length, data.size() - sent);
        if (stripBytes)
            n = std::min(n, stripBytes);
        std::memcpy(strip.Memory.TheMem, data.data() + sent, n);
        sent += n;
        strip.BytesWritten = static_cast<TW_UINT32>(n);
        // TWRC_SUCCESS means that more strips follow. The code changes to TWRC_XFERDONE on the
        // strip that carries the last byte.
        if (sent < data.size())
            return TWRC_SUCCESS;
        sent = 0; // the next image of the batch is the same one
        return TWRC_XFERDONE;
    }
};

// Adds a helper that builds a strip source and puts it in charge. Calling it again replaces the
// standing replies of the previous source, while answers already queued still come first.
class MemTransfer : public TransferTest {
protected:
    std::shared_ptr<StripSource> Source(
        int width, int height, int bits, TW_INT16 pixelType, std::function<std::uint32_t(int, int)> pixel)
    {
        auto source = StripSource::Make(width, height, bits, pixelType, std::move(pixel));
        source->Install(dsm, source);
        return source;
    }
};

// A pattern that changes with both coordinates, so shifted columns and swapped rows are noticed.
// Grey(9, 4) is 153 + 160 = 313, which wraps to 57, and the finished pixel is 0x393939.
std::uint32_t Grey(int x, int y)
{
    return static_cast<std::uint32_t>((x * 17 + y * 40) % 256);
}

// The pixel area is a whole number of preferred-size buffers, and always one more than fits into
// the computed image size, even where the division leaves no remainder.
TEST_F(MemTransfer, GreyImagesAreSizedByPreferredWithAWholeExtraBuffer)
{
    struct SizeCase {
        int width, height;
        TW_UINT32 preferred;
        DWORD imageSize;
    };
    // The 5 x 16 image has rows of 8 bytes, 128 in all: exactly two buffers of 64, and still three
    // are reserved, giving 192. The 10 x 5 image is reckoned at 65 bytes, so one whole buffer fits
    // and 128 are reserved.
    for (const SizeCase c : { SizeCase { 10, 5, 64, 128 }, SizeCase { 5, 16, 64, 192 } }) {
        SCOPED_TRACE(c.width);
        captures.clear();
        auto source = Source(c.width, c.height, 8, TWPT_GRAY, Grey);
        source->preferred = c.preferred;
        const std::size_t first = Transfer(doMemTransfer);
        EXPECT_EQ(source->header.biSizeImage, c.imageSize);
        EXPECT_EQ(source->header.biBitCount, 8);
        EXPECT_EQ(source->header.biHeight, c.height);
        EXPECT_EQ(source->header.biClrImportant, 0u);
        ASSERT_EQ(source->table.size(), 256u);
        // In the grey table the entry's index is its brightness, so a pixel byte of 200 shows as
        // grey 200.
        EXPECT_EQ(source->table[200].rgbRed, 200);
        EXPECT_EQ(source->table[200].rgbBlue, 200);
        const TW_MEMORY memory = source->strips[0].Memory;
        // The memory belongs to the application and is passed as a plain pointer, not as a handle
        // the source would have to lock.
        EXPECT_EQ(TW_UINT32 { memory.Flags }, static_cast<TW_UINT32>(TWMF_APPOWNS | TWMF_POINTER));
        EXPECT_EQ(TW_UINT32 { memory.Length }, c.preferred);
        ASSERT_EQ(captures.size(), 1u);
        const TBitmap& bmp = captures[0].bitmap;
        ASSERT_EQ(bmp.Width(), c.width);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const TColor g = Grey(x, y);
                ASSERT_EQ(bmp.Pixel(x, y), g | g << 8 | g << 16) << x << "," << y;
            }
        // The buffer sizes are asked for twice, first to size the block and again for the length
        // of the strips. The capability query between them asks for the unit of the resolution.
        CallNames expected { kImageInfo, kSetupMem, kCapCurrent, kSetupMem };
        for (std::size_t i = 0; i < source->strips.size(); ++i)
            expected.push_back(kStrip);
        expected.push_back(kEndXfer);
        expected.insert(expected.end(), std::begin(kClosing), std::end(kClosing));
        EXPECT_EQ(NamesFrom(first), expected);
    }
}

// The source sends the top row first and red first, while a DIB stores the bottom row first and
// blue first. Both have to be converted for the pixels to match.
TEST_F(MemTransfer, RgbRowsAreTurnedBottomUpAndBlueFirst)
{
    // The three channels differ in every pixel and the second row has 0x40 more blue. Pixel (1,
    // 1), for example, is 0x420406, so a missed swap or flip cannot go unnoticed.
    const auto colour
        = [](int x, int y) { return static_cast<std::uint32_t>(0x010203 * (x + 1) + 0x400000 * y); };
    auto source = Source(10, 2, 24, TWPT_RGB, colour);
    source->preferred = 1024;
    Transfer(doMemTransfer);
    // The image is smaller than one preferred buffer, so a single buffer is the whole pixel area.
    EXPECT_EQ(source->header.biSizeImage, 1024u);
    EXPECT_EQ(source->header.biClrUsed, 0u);
    ASSERT_EQ(captures.size(), 1u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(captures[0].bitmap.Pixel(x, y), colour(x, y) & 0xFFFFFFu) << x << "," << y;
}

// With one row there is nothing to flip, but the red and blue swap is still due for RGB. Grey must
// come through unchanged.
TEST_F(MemTransfer, OneRowStaysInPlace)
{
    for (const TW_INT16 type : { TWPT_GRAY, TWPT_RGB }) {
        captures.clear();
        const int bits = type == TWPT_RGB ? 24 : 8;
        const auto pixel = [](int x, int) { return static_cast<std::uint32_t>(0x102030 + x); };
        Source(7, 1, bits, type, pixel);
        Transfer(doMemTransfer);
        ASSERT_EQ(captures.size(), 1u);
        for (int x = 0; x < 7; ++x) {
            const TColor v = pixel(x, 0);
            // An 8-bit source keeps just the low byte, so x = 2 becomes 0x32 and is expected as
            // 0x323232.
            const TColor want = bits == 24 ? v : ((v & 0xFF) * 0x010101u);
            EXPECT_EQ(captures[0].bitmap.Pixel(x, 0), want) << x;
        }
    }
}

// A DIB states its resolution in pixels per metre, so the value has to be converted from the
// source's unit. If the unit is missing or is neither inches nor centimetres, both fields are 0
// and the image is delivered all the same.
TEST_F(MemTransfer, ResolutionFromTheUnit)
{
    struct UnitCase {
        std::optional<TW_UINT32> unit; // none: the query fails
        TW_FIX32 x, y;
        LONG xPels, yPels;
    };
    // 300 per inch divided by 0.0254 is 11811.02 and 150 gives 5905.5, both cut to whole numbers
    // and not rounded. For centimetres the factor is 100, and the fraction 32768 is one half, so
    // 72.5 becomes 7250.
    const UnitCase cases[] = {
        { TWUN_INCHES, { 300, 0 }, { 150, 0 }, 11811, 5905 },
        { TWUN_CENTIMETERS, { 100, 0 }, { 72, 32768 }, 10000, 7250 },
        { 5, { 300, 0 }, { 300, 0 }, 0, 0 },
        { std::nullopt, { 300, 0 }, { 300, 0 }, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit.value_or(99));
        captures.clear();
        // The capability of the previous case would otherwise still be answered, and the case
        // without a unit would test nothing.
        dsm.capabilities.erase(ICAP_UNITS);
        if (c.unit)
            dsm.capabilities[ICAP_UNITS] = *c.unit;
        auto source = Source(3, 3, 8, TWPT_GRAY, Grey);
        source->info.XResolution = c.x;
        source->info.YResolution = c.y;
        Transfer(doMemTransfer);
        EXPECT_EQ(source->header.biXPelsPerMeter, c.xPels);
        EXPECT_EQ(source->header.biYPelsPerMeter, c.yPels);
        ASSERT_EQ(captures.size(), 1u) << "delivered whatever the unit";
        EXPECT_EQ(captures[0].bitmap.Width(), 3);
    }
}

// The value is the signed whole part plus the unsigned fraction over 65536. The fraction counts
// upwards for negative numbers too, so -1 with 32768 is -0.5 and not -1.5. All three results are
// exact in binary, which allows a comparison without tolerance.
TEST_F(MemTransfer, Fix32)
{
    EXPECT_EQ(Fix32ToFloat(TW_FIX32 { 72, 32768 }), 72.5);
    EXPECT_EQ(Fix32ToFloat(TW_FIX32 { -1, 32768 }), -0.5);
    EXPECT_EQ(Fix32ToFloat(TW_FIX32 { 0, 1 }), 1.0 / 65536);
}

// The pixel flavour decides the two colours of the table, not the bits themselves. When it is not
// supported or comes in a container of another type, 0 is taken as black.
TEST_F(MemTransfer, BlackAndWhiteFollowsThePixelFlavour)
{
    struct FlavourCase {
        std::optional<TW_UINT32> flavour; // none: not supported
        TW_UINT16 conType; // of the answer
        bool zeroIsWhite;
    };
    for (const auto& c : { FlavourCase { 1, TWON_ONEVALUE, true }, FlavourCase { 0, TWON_ONEVALUE, false },
             FlavourCase { std::nullopt, TWON_ONEVALUE, false },
             // Its container read as a one-value would say 1.
             FlavourCase { 1, TWON_ENUMERATION, false } }) {
        SCOPED_TRACE(c.flavour.value_or(99) * 100 + c.conType);
        captures.clear();
        dsm.capabilities.erase(ICAP_PIXELFLAVOR);
        if (c.flavour)
            dsm.capabilities[ICAP_PIXELFLAVOR] = *c.flavour;
        const TW_UINT16 conType = c.conType;
        // The reply changes nothing but the container type, and just for the pixel flavour, so the
        // units query in the same transfer is left alone.
        dsm.Always(
            DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, Doing([conType](const scripted::Call&, TW_MEMREF d) {
                auto* capability = static_cast<pTW_CAPABILITY>(d);
                if (capability->Cap == ICAP_PIXELFLAVOR && capability->hContainer)
                    capability->ConType = conType;
            }));
        // Columns alternate between 0 and 1, and nine of them need a second byte in each row.
        const auto pixel = [](int x, int) { return static_cast<std::uint32_t>(x % 2); };
        auto source = Source(9, 2, 1, TWPT_BW, pixel);
        const std::size_t first = Transfer(doMemTransfer);
        const auto names = NamesFrom(first);
        // One query for the unit, as with every image, and one more for the flavour, which grey
        // images do not ask for.
        EXPECT_EQ(std::count(names.begin(), names.end(), kCapCurrent), 2);
        ASSERT_EQ(source->table.size(), 2u);
        ASSERT_EQ(captures.size(), 1u);
        const TBitmap& bmp = captures[0].bitmap;
        EXPECT_EQ(bmp.PixelFormat(), TPixelFormat::pf1bit);
        EXPECT_EQ(bmp.Pixel(0, 0), c.zeroIsWhite ? clWhite : clBlack);
        EXPECT_EQ(bmp.Pixel(1, 1), c.zeroIsWhite ? clBlack : clWhite);
    }
}

// A palette image takes its colours from the source. If the source refuses or reports none, 256
// greys stand in, so the image still arrives.
TEST_F(MemTransfer, PaletteImages)
{
    struct PaletteCase {
        std::string name;
        std::optional<TW_UINT16> numColors; // none: DAT_PALETTE8 refused
        std::size_t entries;
    };
    const PaletteCase cases[] = {
        { "16 colours", 16, 16 },
        { "more than 256 are cut to 256", 300, 256 },
        { "refused: 256 greys", std::nullopt, 256 },
        { "none: 256 greys", 0, 256 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captures.clear();
        dsm.standing.erase({ DG_IMAGE, DAT_PALETTE8, MSG_GET });
        if (c.numColors) {
            const TW_UINT16 n = *c.numColors;
            dsm.Always(DG_IMAGE, DAT_PALETTE8, MSG_GET, Doing([n](const scripted::Call&, TW_MEMREF d) {
                auto* palette = static_cast<pTW_PALETTE8>(d);
                palette->NumColors = n;
                // All 256 elements are filled whatever NumColors claims, so the count of 300 tests
                // the limit on the table and not unset elements. Entry 3 gets red 3, green 252 and
                // blue 1.
                for (int i = 0; i < 256; ++i)
                    palette->Colors[i] = TW_ELEMENT8 { static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(i),
                        static_cast<TW_UINT8>(255 - i), static_cast<TW_UINT8>(i / 2) };
            }));
        } else {
            dsm.Always(DG_IMAGE, DAT_PALETTE8, MSG_GET, Answer(TWRC_FAILURE));
        }
        // Indices stay below 16 and so lie inside the smallest table among the cases.
        const auto pixel = [](int x, int) { return static_cast<std::uint32_t>(x % 16); };
        auto source = Source(5, 2, 8, TWPT_PALETTE, pixel);
        // This must be set before the transfer: with 16 entries the header lies 104 bytes before
        // the pixels, not 1,064.
        source->entries = c.entries;
        Transfer(doMemTransfer);
        EXPECT_EQ(source->header.biClrUsed, c.entries);
        ASSERT_EQ(source->table.size(), c.entries);
        ASSERT_EQ(captures.size(), 1u);
        const TColor want = c.numColors.value_or(0) != 0
            ? TColor { 3 } | (TColor { 252 } << 8) | (TColor { 1 } << 16)
            : 0x030303u;
        EXPECT_EQ(captures[0].bitmap.Pixel(3, 0), want) << "red, green, blue from the channels";
    }
}

// The next strip starts where the written bytes ended, not where the offered buffer ended. A
// source that fills its buffers partly would otherwise leave gaps in the image.
TEST_F(MemTransfer, StripsFollowEachOther)
{
    auto source = Source(10, 5, 8, TWPT_GRAY, Grey);
    source->preferred = 64;
    // The padded rows make 60 bytes, so the strips carry 13, 13, 13, 13 and 8.
    source->stripBytes = 13; // 65 bytes: four strips of 13 and one more
    Transfer(doMemTransfer);
    ASSERT_GE(source->strips.size(), 4u);
    const auto* start = static_cast<const std::uint8_t*>(source->strips[0].Memory.TheMem);
    EXPECT_EQ(static_cast<const std::uint8_t*>(source->strips[3].Memory.TheMem), start + 3 * 13);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].bitmap.Pixel(9, 4), Grey(9, 4) * 0x010101u);
}

// A preferred size of 0 can serve neither as divisor nor as strip length. The program has to fall
// back on something usable, and the block must still hold all four rows of 8 bytes.
TEST_F(MemTransfer, APreferredSizeOfZeroStillTransfers)
{
    auto source = Source(6, 4, 8, TWPT_GRAY, Grey);
    source->preferred = 0;
    Transfer(doMemTransfer);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].bitmap.Pixel(5, 3), Grey(5, 3) * 0x010101u);
    EXPECT_GE(source->header.biSizeImage, 8u * 4);
}

// The source is free to ignore the size it announced. What protects the block is that the offered
// lengths never add up to more than the room left, and that running out of room before
// TWRC_XFERDONE discards the image.
TEST_F(MemTransfer, StripsNeverWritePastTheBlock)
{
    // Rows much longer than the image says: the source would go on writing.
    auto source = Source(10, 5, 8, TWPT_GRAY, Grey);
    source->data.assign(5000, 0x55);
    Transfer(doMemTransfer);
    std::size_t offered = 0;
    for (const auto& strip : source->strips)
        offered += strip.Memory.Length;
    // The block has 1,024 bytes beside header and pixel area, which a table of 256 entries uses up
    // completely. That leaves 128 bytes, or two strips of 64.
    EXPECT_EQ(offered, 128u + 1024u - 4 * 256) << "exactly the room of the pixel area";
    EXPECT_EQ(NamesFrom(0).back(), kCloseDSM);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none) << "an image that runs out of room is no image";

    // Room that is no multiple of Preferred: the last strip offered is cut
    // to what is left (RGB 10 x 2: 100 bytes of pixels and 1024 to spare).
    captures.clear();
    auto rgb = Source(10, 2, 24, TWPT_RGB, [](int, int) { return 0u; });
    rgb->preferred = 100;
    rgb->data.assign(5000, 0x55);
    Transfer(doMemTransfer);
    offered = 0;
    for (const auto& strip : rgb->strips)
        offered += strip.Memory.Length;
    EXPECT_EQ(offered, 100u + 1024u);
    ASSERT_FALSE(rgb->strips.empty());
    // Without a colour table the spare 1,024 bytes count as room: eleven strips of 100 and a last
    // one of 24 make 1,124.
    EXPECT_EQ(TW_UINT32 { rgb->strips.back().Memory.Length }, 24u);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);

    // A source that claims more than it was offered.
    captures.clear();
    dsm.Always(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET,
        scripted::Deciding([](const scripted::Call&, TW_MEMREF d) -> std::optional<TW_UINT16> {
            auto* strip = static_cast<pTW_IMAGEMEMXFER>(d);
            // One byte more than offered. The image is dropped even though the source calls it
            // complete, because the count cannot be true for the memory it was given.
            strip->BytesWritten = strip->Memory.Length + 1;
            return TWRC_XFERDONE;
        }));
    Transfer(doMemTransfer);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
}

// Success with no bytes written makes no progress, so the program has to count such strips and
// give up. The limit is exactly 1000 requests, after which the image counts as empty.
TEST_F(MemTransfer, ASourceThatNeverSendsAnythingIsGivenUp)
{
    Source(4, 4, 8, TWPT_GRAY, Grey);
    // Empty strips for as long as it asks; past ten times its limit the
    // source fails the transfer, so that a program that never gives up
    // fails this test instead of hanging it.
    int strips = 0;
    dsm.Always(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET,
        scripted::Deciding([&strips](const scripted::Call&, TW_MEMREF) -> std::optional<TW_UINT16> {
            return ++strips <= 10000 ? TWRC_SUCCESS : TWRC_FAILURE;
        }));
    Transfer(doMemTransfer);
    EXPECT_EQ(dsm.Calls(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET).size(), 1000u)
        << "still asking for strips after 10000 empty ones";
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
}

// One real strip arrives before the cancel. The part already received must not be delivered, and
// the session ends as after a complete image.
TEST_F(MemTransfer, ACancelInTheMiddleIsNoImage)
{
    auto source = Source(10, 5, 8, TWPT_GRAY, Grey);
    source->stripBytes = 13;
    // Queued answers go before the standing one, so the first request gets a true strip from the
    // source and the second gets the cancel.
    dsm.Queue(
        DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, scripted::Deciding([source](const scripted::Call&, TW_MEMREF d) {
            return std::optional<TW_UINT16>(source->Strip(*static_cast<pTW_IMAGEMEMXFER>(d)));
        }));
    dsm.Queue(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, Answer(TWRC_CANCEL));
    const std::size_t first = Transfer(doMemTransfer);
    EXPECT_EQ(NamesFrom(first),
        (CallNames { kImageInfo, kSetupMem, kCapCurrent, kSetupMem, kStrip, kStrip, kEndXfer, kDisableDS,
            kCloseDS, kCloseDSM }));
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
    EXPECT_FALSE(captures[0].dsmOpen);
}

// A refusal before the first strip is reported and leaves the loop at once, with no MSG_ENDXFER,
// no picture and the session still open. The buffer query is refused at its second call, when the
// block already exists.
TEST_F(MemTransfer, RefusalsBeforeTheStripsEndTheLoop)
{
    struct RefusalCase {
        std::string name;
        scripted::Triplet refused;
        int whichCall; // of that triplet, from 1
        std::string text;
        CallNames names;
    };
    const RefusalCase cases[] = {
        { "image info", { DG_IMAGE, DAT_IMAGEINFO, MSG_GET }, 1, "DG_IMAGE/DAT_IMAGEINFO/MSG_GET",
            { kImageInfo } },
        { "second buffer query", { DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET }, 2,
            "DG_CONTROL/DAT_SETUPMEMXFER/MSG_GET", { kImageInfo, kSetupMem, kCapCurrent, kSetupMem } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        captures.clear();
        Source(4, 4, 8, TWPT_GRAY, Grey);
        twain->TransferType = doMemTransfer;
        // The steps of Transfer are repeated here one by one, so that the refusing reply can be
        // put in place between opening the session and the offer.
        twain->Acquire(true);
        auto [dg, dat, msg] = c.refused;
        auto seen = std::make_shared<int>(0);
        // The source's own reply is saved, so the calls that are not refused still get their real
        // answer. This works because Source has installed it just before.
        const scripted::Reply keep = dsm.standing[c.refused];
        const int which = c.whichCall;
        dsm.Always(
            dg, dat, msg, scripted::Deciding([seen, keep, which](const scripted::Call& call, TW_MEMREF d) {
                // Only the call with the given number fails. The counter is shared with the reply,
                // which is stored in the script and outlives this block.
                if (++*seen == which)
                    return std::optional<TW_UINT16>(TWRC_FAILURE);
                if (keep.action)
                    keep.action(call, d);
                return std::optional<TW_UINT16>();
            }));
        const std::size_t offer = dsm.calls.size() + 1;
        SendMessage(window, kXferReady, 0, 0);
        EXPECT_EQ(NamesFrom(offer), c.names);
        EXPECT_EQ(Texts(), (std::vector<std::string> { c.text }));
        EXPECT_TRUE(captures.empty());
        EXPECT_TRUE(twain->DSEnabled);
        twain->CloseSession();
    }
}

// About 2^62 bytes are wanted, so the allocation fails. It happens right after the first buffer
// query, before the capability and the strips, and the message names the step that failed.
TEST_F(MemTransfer, ABlockThatCannotBeHadIsReported)
{
    auto source = Source(4, 4, 8, TWPT_GRAY, Grey);
    source->info.ImageWidth = 0x7FFFFFFF;
    source->info.ImageLength = 0x7FFFFFFF;
    const std::size_t first = Transfer(doMemTransfer);
    EXPECT_EQ(NamesFrom(first), (CallNames { kImageInfo, kSetupMem }));
    EXPECT_EQ(Texts(), (std::vector<std::string> { "GlobalAlloc Failed in DoMemTransfer" }));
    twain->CloseSession();
}

// Found by fuzzing: sizes whose product does not fit even in 64 bits.
TEST_F(MemTransfer, DescriptionsBeyondAnySizeAreReportedWithoutOverflow)
{
    struct Huge {
        TW_INT16 bits;
        TW_INT32 width, length;
    };
    // 32767 bits times two sides of 2^31 is about 2^77. Negative sides give a huge negative
    // product, or a positive one when both are negative. All of them have to end in the same
    // report as a failed allocation, not in a small size that wrapped round.
    for (const Huge h : { Huge { 32767, 0x7FFFFFFF, 0x7FFFFFFF }, Huge { 32767, INT32_MIN, 0x7FFFFFFF },
             Huge { -32768, 0x7FFFFFFF, INT32_MIN }, Huge { 8, INT32_MIN, INT32_MIN } }) {
        SCOPED_TRACE(std::to_string(h.bits) + " " + std::to_string(h.width) + " " + std::to_string(h.length));
        auto source = Source(4, 4, 8, TWPT_GRAY, Grey);
        source->info.BitsPerPixel = h.bits;
        source->info.ImageWidth = h.width;
        source->info.ImageLength = h.length;
        const std::size_t first = Transfer(doMemTransfer);
        EXPECT_EQ(NamesFrom(first), (CallNames { kImageInfo, kSetupMem }));
        EXPECT_EQ(Texts(), (std::vector<std::string> { "GlobalAlloc Failed in DoMemTransfer" }));
        EXPECT_TRUE(captures.empty());
        twain->CloseSession();
        reports.clear();
    }
}

// Covers all eight combinations. The pending count alone decides whether the batch goes on, a
// failing end merely adds a report, and a cancelled image does not spoil the one after it.
TEST_F(MemTransfer, EndingsOfAnImage)
{
    // Finished or cancelled, its end answered or failing, nothing or two
    // more pending: then a second image follows in the same batch.
    for (const bool finished : { true, false })
        for (const bool endFails : { false, true })
            for (const TW_UINT16 pending : { 0, 2 }) {
                SCOPED_TRACE(std::string(finished ? "finished" : "cancelled")
                    + (endFails ? ", end fails" : "") + ", pending " + std::to_string(pending));
                captures.clear();
                reports.clear();
                Source(10, 5, 8, TWPT_GRAY, Grey); // one strip of 64 holds all 60 bytes
                // Applies to the first image alone: once this answer is used up, the second image
                // is sent by the source itself.
                if (!finished)
                    dsm.Queue(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, Answer(TWRC_CANCEL));
                dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER,
                    Pending(pending, endFails ? TWRC_FAILURE : TWRC_SUCCESS));
                // With nothing pending after the first image this answer stays unused, which is
                // why the queue is cleared at the end of the round.
                dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(0));
                const std::size_t first = Transfer(doMemTransfer);

                // The calls are the same for a finished and a cancelled image, as both are settled
                // with the first strip request.
                const CallNames image { kImageInfo, kSetupMem, kCapCurrent, kSetupMem, kStrip, kEndXfer };
                CallNames expected = image;
                if (pending != 0)
                    expected.insert(expected.end(), image.begin(), image.end());
                expected.insert(expected.end(), std::begin(kClosing), std::end(kClosing));
                EXPECT_EQ(NamesFrom(first), expected);
                ASSERT_EQ(captures.size(), pending != 0 ? 2u : 1u);
                EXPECT_EQ(captures[0].none, !finished);
                for (const Capture& capture : captures) {
                    if (!capture.none) {
                        ASSERT_EQ(capture.bitmap.Width(), 10);
                        EXPECT_EQ(capture.bitmap.Pixel(9, 4), Grey(9, 4) * 0x010101u);
                    }
                }
                EXPECT_FALSE(captures.back().none && pending != 0) << "the second image arrives";
                EXPECT_EQ(captures[0].dsmOpen, pending != 0);
                if (endFails) {
                    EXPECT_EQ(Texts(),
                        (std::vector<std::string> { "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER" }));
                    // Records the state at the moment of the report: the failure is passed on
                    // while the source is still enabled, and the session is closed later in the
                    // normal way.
                    EXPECT_TRUE(reports[0].dsEnabled) << "reported without closing the session";
                } else {
                    EXPECT_TRUE(reports.empty());
                }
                EXPECT_TRUE(Closed());
                dsm.queued.clear();
            }
}

// The two buffer queries of an image have separate uses, so mixing them up or reusing the answers
// of the first image would give other sizes.
TEST_F(MemTransfer, EachImageIsSizedByItsFirstBufferAnswerAndCutIntoStripsByItsSecond)
{
    auto source = Source(10, 5, 8, TWPT_GRAY, Grey);
    // Two images; their buffer queries answer 64 and 16, then 32 and 16.
    const std::vector<TW_UINT32> answers { 64, 16, 32, 16 };
    auto asked = std::make_shared<std::size_t>(0);
    dsm.Always(
        DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, Doing([answers, asked](const scripted::Call&, TW_MEMREF d) {
            // Further queries would repeat the last answer and not read past the list. The count
            // of 4 checked below shows that there are none.
            const TW_UINT32 preferred = answers[std::min(*asked, answers.size() - 1)];
            *static_cast<pTW_SETUPMEMXFER>(d) = TW_SETUPMEMXFER { 16, 4096, preferred };
            ++*asked;
        }));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(1));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(0));
    Transfer(doMemTransfer);

    EXPECT_EQ(*asked, 4u);
    ASSERT_EQ(source->headers.size(), 2u);
    // One whole buffer of 64 fits into 65, plus one makes 2 x 64 = 128. With 32, two fit, plus one
    // makes 3 x 32 = 96.
    EXPECT_EQ(source->headers[0].biSizeImage, 128u) << "R = 65, by 64";
    EXPECT_EQ(source->headers[1].biSizeImage, 96u) << "R = 65, by 32";
    ASSERT_EQ(source->strips.size(), 8u) << "60 bytes an image, in strips of 16";
    // The fourth strip of an image is offered in full, although just 12 of its 60 bytes remain to
    // be sent: the block has room for it, and the source stops where its data ends.
    for (const TW_IMAGEMEMXFER& strip : source->strips)
        EXPECT_EQ(TW_UINT32 { strip.Memory.Length }, 16u);
    ASSERT_EQ(captures.size(), 2u);
    for (const Capture& capture : captures) {
        ASSERT_FALSE(capture.none);
        EXPECT_EQ(capture.bitmap.Pixel(9, 4), Grey(9, 4) * 0x010101u);
    }
}

// A source that, with images announced, keeps failing to end them and leaves
// Count as it was tells nothing new: every mechanism ends the batch and the
// session at its first such failure.
TEST_F(MemTransfer, EveryMechanismGivesUpASourceThatKeepsFailingToEndImages)
{
    QTemporaryDir folder;
    const std::string name = folder.filePath("stale.bmp").toStdString();
    // This fixture has no handler for names, and file transfer is one of the mechanisms tried
    // here.
    twain->OnFileNameNeeded = [name](TComponent*, std::string& fileName) { fileName = name; };
    Source(4, 4, 8, TWPT_GRAY, Grey);
    struct Mechanism {
        TtransferType type;
        scripted::Triplet image; // the request that brings the image
        std::string text;
    };
    const Mechanism mechanisms[] = {
        { doNativeTransfer, { DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET },
            "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" },
        { doFileTransfer, { DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET },
            "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" },
        { doMemTransfer, { DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET },
            "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER" },
    };
    for (const Mechanism& m : mechanisms) {
        SCOPED_TRACE(static_cast<int>(m.type));
        captures.clear();
        reports.clear();
        const auto [dg, dat, msg] = m.image;
        // Cancelling every image keeps the three mechanisms alike, as none of them then has to
        // read a picture.
        dsm.Always(dg, dat, msg, Answer(TWRC_CANCEL));
        // Three announced after the first image, then never an answer.
        dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(3));
        // This answer carries no Count, so the 3 from the first end stays in place. Seeing the
        // same 3 after a failure is the sign to stop; trusting it would repeat the pass without
        // end.
        dsm.Always(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Answer(TWRC_FAILURE));
        const std::size_t first = Transfer(m.type);

        EXPECT_EQ(captures.size(), 2u) << "one empty picture for the failed end, not one a pass";
        EXPECT_EQ(std::count_if(dsm.calls.begin() + static_cast<std::ptrdiff_t>(first), dsm.calls.end(),
                      [&m](const scripted::Call& call) {
                          return call.Is(std::get<0>(m.image), std::get<1>(m.image), std::get<2>(m.image));
                      }),
            2);
        EXPECT_EQ(Texts(), (std::vector<std::string> { m.text }));
        EXPECT_TRUE(Closed()) << "closed, so that a new scan can start";
        dsm.standing.erase({ DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER });
    }
}

// Calls the conversion directly, without a session. It works in place, and the swap depends on the
// pixel type passed in and not on the depth in the header.
TEST(FlipDibRows, RowsTurnBottomUpAndThePixelTypeAloneDecidesTheRedBlueSwap)
{
    // Two rows of eight bytes (the second padded): 24 bits 2 pixels wide, or
    // 8 bits 6 wide, which the swap takes as two three-byte pixels too.
    struct FlipCase {
        std::string name;
        TW_UINT16 pixelType;
        int bits, width;
        std::vector<std::uint8_t> top, bottom; // the rows afterwards
    };
    // The first six bytes of a row are reversed in groups of three. The last two are padding and
    // stay as they are.
    const std::vector<std::uint8_t> swapped1 { 3, 2, 1, 6, 5, 4, 7, 8 },
        swapped2 { 13, 12, 11, 16, 15, 14, 17, 18 };
    const std::vector<std::uint8_t> kept1 { 1, 2, 3, 4, 5, 6, 7, 8 },
        kept2 { 11, 12, 13, 14, 15, 16, 17, 18 };
    const FlipCase cases[] = {
        { "RGB, 24 bits", TWPT_RGB, 24, 2, swapped1, swapped2 },
        { "RGB, 8 bits", TWPT_RGB, 8, 6, swapped1, swapped2 },
        { "grey, 24 bits", TWPT_GRAY, 24, 2, kept1, kept2 },
    };
    for (const FlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER header {};
        header.biSize = sizeof(header);
        header.biWidth = c.width;
        header.biHeight = 2;
        header.biPlanes = 1;
        header.biBitCount = static_cast<WORD>(c.bits);
        header.biSizeImage = 16;
        // As received: the top row first.
        std::vector<std::uint8_t> bytes(sizeof(header) + 16);
        // biClrUsed stays 0 and the rows follow the header directly, for the 8-bit case too, which
        // is also where the result is read.
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::copy(kept1.begin(), kept1.end(), bytes.begin() + sizeof(header));
        std::copy(kept2.begin(), kept2.end(), bytes.begin() + sizeof(header) + 8);
        OwnedBlock block = OwnedBlock::Adopt(BlockOf(bytes));
        FlipDibRows(block.Get(), c.pixelType);
        LockedBlock locked(block.Get());
        ASSERT_TRUE(locked);
        const std::uint8_t* rows = locked.Bytes() + sizeof(header);
        // The row that arrived second now lies first, as a DIB with a positive height requires.
        EXPECT_EQ(std::vector<std::uint8_t>(rows, rows + 8), c.bottom) << "stored first: the bottom row";
        EXPECT_EQ(std::vector<std::uint8_t>(rows + 8, rows + 16), c.top);
    }
}

} // namespace

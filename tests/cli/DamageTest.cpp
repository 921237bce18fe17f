// Damaged and unusual JPEG files, made through libjpeg in the test: what the
// command line writes, says and returns for each, with and without --strict.

#include "support/CliRunner.h"
#include "support/JpegFixtures.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Colour ramps under a checkerboard: detail in every block.
Bytes Encode(const EncodeSettings& e, int width = 50, int height = 38)
{
    return EncodeRgb(
        width, height,
        [&](int x, int y, std::uint8_t* rgb) {
            // The squares are three pixels wide, so every full 8 x 8 block crosses several edges.
            // At x = 4, y = 0 the sum is 1 and check is 60: green rises to 60 and blue drops to
            // 140.
            const int check = ((x / 3 + y / 3) & 1) * 60;
            rgb[0] = static_cast<std::uint8_t>(x * 255 / width);
            rgb[1] = static_cast<std::uint8_t>(std::min(255, y * 255 / height / 2 + check));
            rgb[2] = static_cast<std::uint8_t>(200 - check);
        },
        e);
}

// Returns the offset of the 0xFF byte of the first match, so the marker code is at +1, the segment
// length at +2 and +3, and the payload starts at +4. It compares bytes without walking the
// segments, so the same pair inside an earlier payload would match first.
std::size_t Find(const Bytes& stream, std::uint8_t marker)
{
    // Written as i + 1 < size() because size() - 1 would wrap round on an empty stream.
    for (std::size_t i = 0; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == marker)
            return i;
    throw std::runtime_error("marker not found");
}

Bytes Cut(const Bytes& whole, std::size_t size)
{
    // size must not exceed the stream's length. The header case keeps 12 bytes from the Huffman
    // marker: marker, length, table class and 7 of the 16 code counts.
    return Bytes(whole.begin(), whole.begin() + static_cast<long>(size));
}

Bytes Concatenated(Bytes a, const Bytes& b)
{
    // The first stream is taken by value, so the caller's copy stays intact and plain can be
    // reused for several cases.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The joined picture libjpeg itself makes of one stream: decoded with the
// program's settings, encoded as the program encodes.
Bytes Expected(const Bytes& stream)
{
    return ReferenceEncoding(BitmapOf(ReferenceDecoding(stream, false)));
}

// Each row runs twice over the same input. A row with code 0 and a text is a warning by default
// and a failure under --strict; the other rows must end the same way in both runs.
TEST(DamagedAndOddFiles, JoinedWarnedOrRefusedAsLibjpegSeesThem)
{
    const Bytes plain = Encode({});
    const Bytes progressive = Encode({ .progressive = true });
    const Bytes restarts = Encode({ .restartRows = 1 });
    const Bytes eoi { 0xFF, 0xD9 };
    const Bytes junk { 'j', 'u', 'n', 'k', '!' };

    Bytes misnumbered = restarts; // the first restart marker says RST3
    misnumbered[Find(misnumbered, 0xD0) + 1] = 0xD3;
    Bytes deep = plain; // 12-bit samples in the frame header
    // Offset 4 is the first payload byte of the frame header, the sample precision.
    deep[Find(deep, 0xC0) + 4] = 12;
    // So low a quality scales quantization steps past 255, which 8-bit tables cannot hold; the
    // assertions below check that the stream really has such a table and an SOF1 header.
    Bytes sof1 = Encode({ .quality = 2, .forceBaseline = false });

    const std::string eof = "Premature end of JPEG file";
    const struct {
        const char* title;
        Bytes stream;
        int code; // without --strict
        std::string text; // libjpeg's warning (code 0) or error (code 1); empty: none
    } cases[] = {
        { "cut mid-scan", CutOff(plain), 0, eof },
        { "progressive, cut mid-scan", CutOff(progressive), 0, eof },
        { "cut in the header", Cut(plain, Find(plain, 0xC4) + 12), 1,
            "JPEG error #8: Bogus Huffman table definition" },
        { "trailing garbage after the end", Concatenated(plain, junk), 0, "" },
        { "garbage before the end marker",
            Concatenated(Concatenated(Cut(plain, plain.size() - 2), junk), eoi), 0,
            "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9" },
        { "arithmetic, sequential", Encode({ .arithmetic = true }), 0, "" },
        { "arithmetic, progressive", Encode({ .arithmetic = true, .progressive = true }), 0, "" },
        { "restart interval", restarts, 0, "" },
        { "restart marker out of order", misnumbered, 0,
            "Corrupt JPEG data: found marker 0xd3 instead of RST0" },
        { "4:1:1", Encode({ .lumaH = 4, .lumaV = 1 }), 0, "" },
        { "4:4:0", Encode({ .lumaH = 1, .lumaV = 2 }), 0, "" },
        { "SOF1, 16-bit tables", sof1, 0, "" },
        { "12-bit samples", deep, 1, "JPEG error #15: Unsupported JPEG data precision 12" },
        { "PNG by mistake", Bytes { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13 }, 1,
            "JPEG error #53: Not a JPEG file: starts with 0x89 0x50" },
    };
    // The fixtures are what they claim to be.
    ASSERT_NO_THROW(Find(cases[5].stream, 0xC9));
    // These rows are picked by position, so a row inserted above the arithmetic ones means
    // changing the indexes here.
    ASSERT_NO_THROW(Find(cases[6].stream, 0xCA));
    ASSERT_NO_THROW(Find(restarts, 0xDD));
    ASSERT_NO_THROW(Find(sof1, 0xC1));
    // The byte after the segment length holds the table's precision in its high four bits: 0 for
    // 8-bit entries, 1 for 16-bit.
    ASSERT_EQ(sof1[Find(sof1, 0xDB) + 4] >> 4, 1) << "16-bit quantization table";

    const TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string in = folder.Path("in.jpg"), out = folder.Path("out.jpg");
        WriteBytes(in, c.stream);
        for (const bool strict : { false, true }) {
            SCOPED_TRACE(strict ? "--strict" : "default");
            // All runs share one output path; a file left by the previous run would satisfy or
            // break the existence checks below.
            std::remove(out.c_str());
            std::vector<std::string> args { "-o", out, in };
            if (strict)
                args.insert(args.begin(), "--strict");
            const Outcome o = RunCli(folder, args);
            const bool warned = c.code == 0 && !c.text.empty();
            // For "cut mid-scan" the default run comes here, with exit code 0 and a warning line;
            // the strict run goes to the else branch, where the same text appears without
            // "warning: ".
            if (c.code == 0 && !(strict && warned)) {
                EXPECT_EQ(o.code, 0);
                EXPECT_EQ(o.err, warned ? "picmerge-cli: warning: " + in + ": " + c.text + "\n" : "");
                ASSERT_TRUE(FileExists(out));
                EXPECT_EQ(ReadBytes(out), Expected(c.stream));
            } else {
                EXPECT_EQ(o.code, 1);
                EXPECT_EQ(o.err, "picmerge-cli: " + in + ": " + c.text + "\n");
                EXPECT_FALSE(FileExists(out));
            }
        }
    }
}

// Every picture's first warning, each once, and the pictures around them
// joined as usual; --strict stops at the first damaged one.
TEST(DamagedAndOddFiles, OneLinePerDamagedPicture)
{
    const TempFolder folder;
    const Bytes plain = Encode({});
    WriteBytes(folder.Path("good.jpg"), plain);
    WriteBytes(folder.Path("cut.jpg"), CutOff(Encode({ .progressive = true })));
    // Seven stray bytes go in before the end marker and libjpeg's message counts five, just as
    // five give three in the table above.
    WriteBytes(folder.Path("junk.jpg"),
        Concatenated(Concatenated(Cut(plain, plain.size() - 2), Bytes(7, 'x')), { 0xFF, 0xD9 }));
    // The good picture comes again after the damaged one, and the second damaged one is last, so
    // the default run has to carry on past a warning.
    const std::vector<std::string> inputs { folder.Path("good.jpg"), folder.Path("cut.jpg"),
        folder.Path("good.jpg"), folder.Path("junk.jpg") };
    std::vector<std::string> args { "-o", folder.Path("out.jpg") };
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Outcome o = RunCli(folder, args);
    EXPECT_EQ(o.code, 0);
    // The whole of standard error is compared, which fixes the order of the lines and rules out a
    // second warning for either picture.
    EXPECT_EQ(o.err,
        "picmerge-cli: warning: " + folder.Path("cut.jpg") + ": Premature end of JPEG file\n"
            + "picmerge-cli: warning: " + folder.Path("junk.jpg")
            + ": Corrupt JPEG data: 5 extraneous bytes before marker 0xd9\n");
    EXPECT_TRUE(FileExists(folder.Path("out.jpg")));

    args.insert(args.begin(), "--strict");
    // With --strict in front, index 2 is the value of -o. A new name is needed because out.jpg
    // already exists from the first run.
    args[2] = folder.Path("strict.jpg");
    const Outcome strict = RunCli(folder, args);
    EXPECT_EQ(strict.code, 1);
    // No line for junk.jpg: the run ends at cut.jpg, before reaching it.
    EXPECT_EQ(strict.err, "picmerge-cli: " + folder.Path("cut.jpg") + ": Premature end of JPEG file\n");
    EXPECT_FALSE(FileExists(folder.Path("strict.jpg")));
}

} // namespace

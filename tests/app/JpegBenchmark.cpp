// Speed of the large-picture paths: decoding, joining and encoding. Built with
// the tests but never run by CTest; build in Release to measure:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target jpeg_benchmark
//   QT_QPA_PLATFORM=offscreen build/bench/bin/jpeg_benchmark

#include "app/Unit1.h"
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"

#include <QApplication>
#include <QPushButton>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// Gives each channel its own pattern so the codec has varied content to work on. The casts keep
// the low 8 bits: at x = 40, y = 0 the first byte is 280 - 256 = 24.
TBitmap Photo(int width, int height)
{
    TBitmap bitmap(width, height, TPixelFormat::pf24bit);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<std::uint8_t>(x * 7 + y);
            row[3 * x + 1] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
            row[3 * x + 2] = static_cast<std::uint8_t>(y * 3);
        }
    }
    return bitmap;
}

// Created on first use and kept until the program exits, so all benchmarks share one folder and
// its files are removed at the end.
const TempFolder& Folder()
{
    static TempFolder folder;
    return folder;
}

// The static initialiser writes the file once, on the first call. DecodeLarge makes that call
// before its loop, which keeps the encoding out of the measured time.
const std::string& LargeFile()
{
    static const std::string path = [] {
        TJPEGImage jpeg;
        jpeg.TakeBitmap(Photo(kWidth, kHeight));
        jpeg.WriteJpegFile(Folder().Path("large.jpg"));
        return Folder().Path("large.jpg");
    }();
    return path;
}

void DecodeLarge(benchmark::State& state)
{
    const std::string& path = LargeFile();
    for (auto _ : state) {
        TJPEGImage jpeg;
        jpeg.ReadJpegFile(path);
        TBitmap bitmap;
        jpeg.CopyToBitmap(bitmap);
        // Marks the result as used so the compiler cannot drop the decoding.
        benchmark::DoNotOptimize(bitmap.Bits());
    }
    // Items are pixels, so the reported rate is pixels per second, at 12 million per iteration.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(DecodeLarge)->Unit(benchmark::kMillisecond);

void EncodeLarge(benchmark::State& state)
{
    const TBitmap picture = Photo(kWidth, kHeight);
    for (auto _ : state) {
        TJPEGImage jpeg;
        jpeg.TakeBitmap(picture);
        // Each round replaces the same file, and the time includes writing it to disk.
        jpeg.WriteJpegFile(Folder().Path("encoded.jpg"));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(EncodeLarge)->Unit(benchmark::kMillisecond);

// Merge of three large pictures of different widths up to the save dialog,
// which is cancelled: measuring, the white joined bitmap and drawing.
void JoinLarge(benchmark::State& state)
{
    // The narrow picture is 2999 wide, which leaves unequal margins of 500 and 501 columns.
    const TBitmap wide = Photo(kWidth, kHeight), narrow = Photo(kWidth - 1001, kHeight / 2);
    TFileDialog::SetAnswerer([](const TFileDialog&) { return std::optional<std::string>(); });
    for (auto _ : state) {
        // Building and destroying the form and filling its list stay outside the measured time;
        // only the click handler is timed.
        state.PauseTiming();
        auto form = std::make_unique<TForm1>();
        form->AppendPicture(&wide);
        form->AppendPicture(&narrow);
        form->AppendPicture(&wide);
        state.ResumeTiming();
        form->Button2Click(form->Button2);
        state.PauseTiming();
        form.reset();
        state.ResumeTiming();
    }
    // The answerer is set on the class, not on one dialog, so it would otherwise outlast this
    // benchmark.
    TFileDialog::SetAnswerer(nullptr);
    // The joined height is 3000 + 1500 + 3000 = 7500, which is kHeight * 5 / 2.
    state.SetItemsProcessed(state.iterations() * kWidth * (kHeight * 5 / 2));
}
BENCHMARK(JoinLarge)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the default has to be set
    // first. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    TApplication application;
    application.Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

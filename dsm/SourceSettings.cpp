#include "dsm/SourceSettings.h"

#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace dsm {

namespace {
// Far more than the few lines ever written: anything larger is not ours.
constexpr qint64 kMaxBytes = 16 * 1024;

const QSet<QString>& Keys()
{
    static const QSet<QString> keys { "device", "mode", "depth", "resolution", "source", "pageSize" };
    return keys;
}

bool ReadInt(const QSettings& store, const char* key, int low, int high, int& value)
{
    bool ok = false;
    value = store.value(key, 0).toString().toInt(&ok);
    return ok && value >= low && value <= high;
}
// QSettings reads its file as soon as it is made: a pipe or a device put
// where the file belongs would hold the window for ever, so only an ordinary
// file (or none) is read or written.
bool FileIsOrdinary()
{
    const QFileInfo file(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/picmerge/scanner.conf");
    return !file.exists() || file.isFile();
}
} // namespace

std::optional<ScanChoice> LoadScanChoice()
{
    if (!FileIsOrdinary())
        return std::nullopt;
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "picmerge", "scanner");
    // A file that is not what we write is dropped whole: the dialog starts
    // from the device's own settings, and the next scan writes it anew.
    if (store.status() != QSettings::NoError || QFileInfo(store.fileName()).size() > kMaxBytes)
        return std::nullopt;
    const QStringList keys = store.allKeys();
    if (!store.contains("device") || keys.size() != Keys().size())
        return std::nullopt;
    for (const QString& key : keys) {
        if (!Keys().contains(key))
            return std::nullopt;
    }
    ScanChoice choice;
    choice.device = store.value("device").toString().toStdString();
    choice.mode.saneMode = store.value("mode").toString().toStdString();
    choice.source = store.value("source").toString().toStdString();
    const QString page = store.value("pageSize").toString();
    if (choice.device.empty() || !ReadInt(store, "depth", 0, 64, choice.mode.depth)
        || !ReadInt(store, "resolution", 0, 100000, choice.resolution)
        || (page != "A4" && page != "Letter" && page != "WholeArea"))
        return std::nullopt;
    choice.pageSize = page == "A4" ? PageSize::A4 : page == "Letter" ? PageSize::Letter : PageSize::WholeArea;
    return choice;
}

void SaveScanChoice(const ScanChoice& choice)
{
    if (!FileIsOrdinary())
        return;
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "picmerge", "scanner");
    // Only what is written here stays: whatever else was in the file goes.
    store.clear();
    store.setValue("device", QString::fromStdString(choice.device));
    store.setValue("mode", QString::fromStdString(choice.mode.saneMode));
    store.setValue("depth", choice.mode.depth);
    store.setValue("resolution", choice.resolution);
    store.setValue("source", QString::fromStdString(choice.source));
    store.setValue("pageSize",
        choice.pageSize == PageSize::A4           ? "A4"
            : choice.pageSize == PageSize::Letter ? "Letter"
                                                  : "WholeArea");
}

} // namespace dsm

#include "SourceSettings.h"

#include <QSettings>

namespace dsm {

std::optional<ScanChoice> LoadScanChoice()
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "picmerge", "scanner");
    if (!store.contains("device"))
        return std::nullopt;
    ScanChoice choice;
    choice.device = store.value("device").toString().toStdString();
    choice.mode.saneMode = store.value("mode").toString().toStdString();
    choice.mode.depth = store.value("depth", 0).toInt();
    choice.resolution = store.value("resolution", 0).toInt();
    choice.source = store.value("source").toString().toStdString();
    const QString page = store.value("pageSize").toString();
    choice.pageSize = page == "A4" ? PageSize::A4 : page == "Letter" ? PageSize::Letter : PageSize::WholeArea;
    return choice;
}

void SaveScanChoice(const ScanChoice& choice)
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "picmerge", "scanner");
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

/*
 * Asks for a file name and leaves the completed path in FileName. A process-wide answerer, when
 * set, replies in place of the Qt window. Both kinds of reply go through the same completion, and
 * a cancelled or empty one returns false with FileName untouched.
 */
#include "platform/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <filesystem>

namespace {
TFileDialog::Answerer answerer;
}

void TFileDialog::SetAnswerer(Answerer a)
{
    answerer = std::move(a);
}

TFileDialog::TFileDialog(TComponent* owner, Kind kind)
    : TComponent(owner)
    , kind_(kind)
{
}

std::string TFileDialog::CompleteName(const std::string& typed) const
{
    std::filesystem::path path(typed);
    // DefaultExt carries no dot: with "bmp", "scan" becomes "scan.bmp", while "scan.tif" and a
    // path ending in a slash get nothing added.
    if (!DefaultExt.empty() && !path.filename().empty() && !path.filename().has_extension())
        path += "." + DefaultExt;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path.string() : absolute.lexically_normal().string();
}

std::string TFileDialog::QtNameFilters() const
{
    const QStringList parts = QString::fromStdString(Filter).split('|');
    QStringList filters;
    // Caption and pattern come in pairs: "Images|*.bmp;*.dib" becomes "Images (*.bmp *.dib)", and
    // a last caption without a pattern is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(';', ' '));
    return filters.join(";;").toStdString();
}

bool TFileDialog::Execute()
{
    std::optional<std::string> typed;
    if (answerer) {
        typed = answerer(*this);
    } else {
        QFileDialog dialog(QApplication::activeWindow());
        dialog.setObjectName(kind_ == Kind::Open ? "OpenDialog" : "SaveDialog");
        dialog.setAcceptMode(kind_ == Kind::Open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode((Options & ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        // Qt's option is the negative one, so the flag is inverted.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !(Options & ofOverwritePrompt));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setSizeGripEnabled(Options & ofEnableSizing);
        if (!Filter.empty())
            dialog.setNameFilter(QString::fromStdString(QtNameFilters()));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            typed = dialog.selectedFiles().constFirst().toStdString();
    }
    if (!typed || typed->empty())
        return false;
    FileName = CompleteName(*typed);
    return true;
}

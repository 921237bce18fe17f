#include "RememberedFolders.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <filesystem>

namespace {
// Far more than the two lines ever written: anything larger is not ours.
constexpr qint64 kMaxBytes = 16 * 1024;
constexpr std::size_t kMaxPath = 4096;

std::string ExistingFolder(const std::string& folder)
{
    std::error_code ec;
    return !folder.empty() && std::filesystem::is_directory(folder, ec) ? folder : std::string();
}

std::string FolderOf(const std::string& file)
{
    return ExistingFolder(std::filesystem::path(file).parent_path().string());
}

std::string ReadFolder(const QSettings& store, const char* key)
{
    const std::string folder = QFile::encodeName(store.value(key).toString()).toStdString();
    return folder.size() <= kMaxPath && folder.starts_with('/') ? folder : std::string();
}

enum class Found { Nothing, Ours, NotOurs, NotAFile };

Found Look(const QString& name)
{
    const QFileInfo info(name);
    if (!info.exists())
        return Found::Nothing;
    // A pipe would hold a read up for ever, a device or a folder is no
    // settings file: the folders are then kept for the session only.
    if (!info.isFile())
        return Found::NotAFile;
    return info.size() <= kMaxBytes ? Found::Ours : Found::NotOurs;
}
} // namespace

void RememberedFolders::KeepIn(const std::string& settingsFile)
{
    settingsFile_ = settingsFile;
    const QString name = QFile::decodeName(settingsFile.c_str());
    if (Look(name) != Found::Ours)
        return;
    const QSettings store(name, QSettings::IniFormat);
    if (store.status() != QSettings::NoError)
        return;
    open_ = ReadFolder(store, "open");
    save_ = ReadFolder(store, "save");
}

std::string RememberedFolders::OpenFolder() const
{
    return ExistingFolder(open_);
}

std::string RememberedFolders::SaveFolder() const
{
    return ExistingFolder(save_);
}

void RememberedFolders::OpenedFrom(const std::string& file)
{
    Remember(open_, file);
}

void RememberedFolders::SavedTo(const std::string& file)
{
    Remember(save_, file);
}

void RememberedFolders::Remember(std::string& slot, const std::string& file)
{
    const std::string folder = FolderOf(file);
    if (folder.empty() || folder == slot)
        return;
    slot = folder;
    Keep();
}

void RememberedFolders::Keep() const
{
    if (settingsFile_.empty())
        return;
    const QString name = QFile::decodeName(settingsFile_.c_str());
    const Found found = Look(name);
    if (found == Found::NotAFile)
        return;
    // What is there goes whole: QSettings would otherwise read it first, and
    // keep what it could make of it.
    if (found != Found::Nothing)
        QFile::remove(name);
    QSettings store(name, QSettings::IniFormat);
    if (!open_.empty())
        store.setValue("open", QFile::decodeName(open_.c_str()));
    if (!save_.empty())
        store.setValue("save", QFile::decodeName(save_.c_str()));
}

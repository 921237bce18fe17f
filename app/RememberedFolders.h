#pragma once

#include <string>

// Where the open dialog and the save dialog start: the folder the last picture
// was opened from and the folder the last join was saved in. Kept for the
// window's life; with a settings file, also from one run to the next.
class RememberedFolders {
public:
    // Reads the folders kept in `settingsFile` and keeps every change there.
    // A file that is not what we write is ignored, and written afresh on the
    // next change.
    void KeepIn(const std::string& settingsFile);

    // The folder to start in; empty when none is known or it is gone.
    std::string OpenFolder() const;
    std::string SaveFolder() const;

    // The folder of `file` (a full path), when that folder exists.
    void OpenedFrom(const std::string& file);
    void SavedTo(const std::string& file);

private:
    void Remember(std::string& slot, const std::string& file);
    void Keep() const;

    std::string settingsFile_;
    std::string open_;
    std::string save_;
};

#pragma once

#include "platform/Component.h"

#include <functional>
#include <optional>
#include <string>

enum TOpenOption : unsigned {
    ofHideReadOnly = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofFileMustExist = 1u << 2,
    ofEnableSizing = 1u << 3,
};

// A file dialog. Execute shows it modally; when the user confirms, FileName
// holds the chosen full path, with DefaultExt added when the typed name had
// no extension.
class TFileDialog : public TComponent {
public:
    enum class Kind { Open, Save };

    // Stands in for the person at the dialog: returns the name typed, or
    // nothing for Cancel. Tests set one so that no window opens.
    using Answerer = std::function<std::optional<std::string>(const TFileDialog&)>;
    static void SetAnswerer(Answerer answerer);

    TFileDialog(TComponent* owner, Kind kind);

    bool Execute();

    Kind DialogKind() const { return kind_; }
    std::string DefaultExt;
    // "Name|pattern|Name|pattern", as the toolkit writes filters.
    std::string Filter;
    std::string FileName;
    unsigned Options = ofHideReadOnly | ofEnableSizing;

    // The full path for a name typed in the dialog, relative names taken from
    // the current folder.
    std::string CompleteName(const std::string& typed) const;
    // The filter in the form Qt's dialog takes.
    std::string QtNameFilters() const;

private:
    Kind kind_;
};

class TOpenDialog : public TFileDialog {
public:
    explicit TOpenDialog(TComponent* owner)
        : TFileDialog(owner, Kind::Open)
    {
    }
};

class TSaveDialog : public TFileDialog {
public:
    explicit TSaveDialog(TComponent* owner)
        : TFileDialog(owner, Kind::Save)
    {
    }
};

#pragma once

#include <QWidget>

class QComboBox;
class QLabel;

namespace tessary {

class LanguageSettings;
class TessaryModel;

// The interview-language picker of the settings tab, with the line that says a change waits for the next
// recording. Main thread.
class LanguageSettingsView : public QWidget {
    Q_OBJECT

public:
    LanguageSettingsView(TessaryModel& model, LanguageSettings& settings, QWidget* parent = nullptr);

    QComboBox* picker() const { return picker_; }
    // The pending-language line (icon and text) and its text.
    QWidget* pendingLine() const { return pendingLine_; }
    QLabel* pendingLabel() const { return pendingLabel_; }

private:
    void syncPicker();
    void syncPending();

    TessaryModel& model_;
    LanguageSettings& settings_;
    QComboBox* picker_ = nullptr;
    QWidget* pendingLine_ = nullptr;
    QLabel* pendingLabel_ = nullptr;
};

} // namespace tessary

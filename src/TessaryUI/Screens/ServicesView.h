#pragma once

#include "Async/TaskHandle.h"
#include "Config/AppConfig.h"
#include "Config/Secret.h"
#include "TessaryUI/Model/ServiceProbe.h"
#include "TessaryUI/Model/ServicesForm.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tessary {

class ActivitySpinner;

namespace async {
class SerialExecutor;
}

// The Services page: the user's own answer model, its fallback, question detection and speech-to-text,
// each with the checks of its Test button, and Save, which writes the user's configuration file with the
// keys in the desktop's keyring. Usable as a window of its own and as a full-window first screen. Main
// thread; the blocking calls (the file, the keyring) run on a worker thread of its own.
class ServicesView : public QWidget {
    Q_OBJECT

public:
    // What the page calls. A failure is thrown as ConfigError or as any std::exception whose what() is the
    // sentence for the user (UTF-8).
    struct Hooks {
        std::function<QCoro::Task<ServiceProbe::ModelList>(QUrl, std::optional<Secret>)> listModels;
        std::function<QCoro::Task<ServiceProbe::Outcome>(LLMConfig)> testModel;
        std::function<QCoro::Task<ServiceProbe::Outcome>(STTConfig)> testSpeech;
        std::function<std::optional<QString>(const QString&, const QStringList&)> addressProblem;
        // Blocking: called on the page's worker thread only.
        std::function<std::optional<QString>()> keyringUnavailable;
        std::function<void(const QString& name, const QString& key)> storeKey;
        // "keyring:", "env:", "file:" or a key written as it is; nothing when it names no key.
        std::function<std::optional<Secret>(const QString& reference)> resolveKey;
        // Writes the key to its own file (mode 0600, folder 0700) and gives the file's path.
        std::function<QString(const QString& name, const QString& key)> writeKeyFile;
        // The document as it is on disk, empty when there is none.
        std::function<QJsonObject()> readDocument;
        std::function<void(const QJsonObject&)> writeDocument;
        // The file's path, shown on the page.
        QString filePath;

        // Over the service checks, the keyring and the user's configuration file at its usual path.
        static Hooks real();
    };

    // The model sections and the speech sections, in page order.
    enum class ModelPart { answer, fallback, detection };
    enum class SpeechPart { primary, second };

    // Where a typed key goes when there is no keyring, and what it makes of the key.
    struct KeyChoice {
        QLabel* caption = nullptr;
        QWidget* row = nullptr;
        QComboBox* where = nullptr; // key file, environment variable
        QLineEdit* variable = nullptr;
        QLabel* note = nullptr;
    };
    // What the model and the speech sections have alike: the box, the address, the key and its choice,
    // and the Test button with its line.
    struct SectionBlock {
        QWidget* box = nullptr;
        QLineEdit* address = nullptr;
        QLineEdit* key = nullptr;
        KeyChoice keyChoice;
        QPushButton* test = nullptr;
        ActivitySpinner* spinner = nullptr;
        QLabel* testLine = nullptr;
    };
    struct ModelBlock : SectionBlock {
        QComboBox* preset = nullptr;
        QLabel* localCaption = nullptr;
        QComboBox* localServer = nullptr;
        QComboBox* model = nullptr;
        QPushButton* refresh = nullptr;
        QLabel* listLine = nullptr;
    };
    struct SpeechBlock : SectionBlock {
        QComboBox* provider = nullptr;
        QLabel* addressCaption = nullptr;
        QLineEdit* model = nullptr;
        QLineEdit* language = nullptr;
    };

    explicit ServicesView(Hooks hooks, QWidget* parent = nullptr);
    ~ServicesView() override;

    // The form as the fields hold it now.
    ServicesForm form() const;
    // Whether the file has been read and the keyring asked, so that the fields show them.
    bool isLoaded() const { return loaded_; }

    // The parts of the page, for its tests.
    const ModelBlock& modelBlock(ModelPart part) const { return models_.at(static_cast<size_t>(part)); }
    const SpeechBlock& speechBlock(SpeechPart part) const { return speeches_.at(static_cast<size_t>(part)); }
    QCheckBox* fallbackSwitch() const { return fallbackSwitch_; }
    QComboBox* detectionPicker() const { return detection_; }
    QCheckBox* secondSpeechSwitch() const { return secondSpeechSwitch_; }
    QLabel* keyringNotice() const { return keyringNotice_; }
    QLabel* pathLabel() const { return path_; }
    QPushButton* saveButton() const { return save_; }
    QLabel* saveLine() const { return saveLine_; }

signals:
    void loaded();
    void saved();

private:
    void build();
    void buildModel(QVBoxLayout* stack, QWidget* content, ModelPart part);
    void buildSpeech(QVBoxLayout* stack, QWidget* content, SpeechPart part);
    // A section's key field and, under it, where the key goes without a keyring.
    void buildKey(SectionBlock& b, QGridLayout* grid);
    KeyChoice buildKeyChoice(QGridLayout* grid, QWidget* parent);
    void display(const ServicesForm& form);
    void showModel(ModelPart part, const ModelSection& section);
    void showSpeech(SpeechPart part, const SpeechSection& section);
    void syncVisibility();
    void showKey(const SectionBlock& block, const KeyField& key);
    void syncKey(const SectionBlock& block, const KeyField& key, bool optional, bool local);
    ModelSection modelSection(ModelPart part) const;
    SpeechSection speechSection(SpeechPart part) const;
    KeyField keyField(const SectionBlock& block, const KeyField& loaded) const;
    void presetChosen(ModelPart part);
    void providerChosen(SpeechPart part);
    void setLine(QLabel* line, const QString& text, bool isError);
    void setTesting(const SectionBlock& block, bool testing);
    void track(async::TaskHandle<> task);

    static QCoro::Task<void> runLoad(std::stop_token stop, QPointer<ServicesView> self);
    static QCoro::Task<void> runRefresh(std::stop_token stop, QPointer<ServicesView> self, ModelPart part);
    static QCoro::Task<void> runTestModel(std::stop_token stop, QPointer<ServicesView> self, ModelPart part);
    static QCoro::Task<void> runTestSpeech(std::stop_token stop, QPointer<ServicesView> self, SpeechPart part);
    static QCoro::Task<void> runSave(std::stop_token stop, QPointer<ServicesView> self);
    // A Test button's check of its section, sent with the key the section resolves to.
    using Check = std::function<QCoro::Task<ServiceProbe::Outcome>(std::optional<Secret>)>;
    static QCoro::Task<void> runTest(std::stop_token stop, QPointer<ServicesView> self,
        const SectionBlock* block, KeyField key, Check check);
    // The key a check sends: the typed one, or where the key would be kept resolved on the worker. Throws.
    static QCoro::Task<std::optional<Secret>> keyFor(
        std::shared_ptr<async::SerialExecutor> worker, Hooks hooks, KeyField key, bool keyringAvailable);

    Hooks hooks_;
    std::shared_ptr<async::SerialExecutor> worker_;
    // The form as last read or saved: the references and the values the fields do not show.
    ServicesForm loadedForm_;
    bool loaded_ = false;
    bool saving_ = false;

    std::array<ModelBlock, 3> models_;
    std::array<SpeechBlock, 2> speeches_;
    QCheckBox* fallbackSwitch_ = nullptr;
    QComboBox* detection_ = nullptr;
    QCheckBox* secondSpeechSwitch_ = nullptr;
    QLabel* keyringNotice_ = nullptr;
    QLabel* path_ = nullptr;
    QPushButton* save_ = nullptr;
    ActivitySpinner* saveSpinner_ = nullptr;
    QLabel* saveLine_ = nullptr;
    std::vector<async::TaskHandle<>> tasks_;
};

} // namespace tessary

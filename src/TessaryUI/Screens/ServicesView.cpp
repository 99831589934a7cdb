/*
 * Builds the services page, fills it from the configuration file and runs its refresh, test and
 * save actions as coroutines. The loaded form is kept beside the widgets: sections read back from
 * the page start from it, and key placeholders are drawn from it. Slow work on the keyring and the
 * files goes through one serial worker, while model lists and service tests are awaited directly.
 * Each run copies what it needs before it first waits, then checks that the page still exists
 * before it touches a widget. Saving is held back until the first load has finished.
 */
#include "TessaryUI/Screens/ServicesView.h"

#include "Async/SerialExecutor.h"
#include "Config/ConfigError.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PageParts.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tessary {

namespace {

using PageParts::divider;
using PageParts::label;
using ViewStyle::TextStyle;

// The page draws on the main window's dark surface whatever the desktop theme, so its fields and buttons
// get dark colours of their own.
QPalette darkPalette(QPalette palette)
{
    palette = PageParts::darkPalette(palette, QColor(44, 44, 46), QColor(36, 36, 38));
    palette.setColor(QPalette::PlaceholderText, QColor(152, 152, 157));
    return palette;
}

// The red of the system reads too dark on the page's surface for small text.
QColor errorColor()
{
    return QColor(255, 105, 97);
}

// A ConfigError carries its own message, so it is tried first. For other exceptions what() is the
// sentence, read as UTF-8.
QString failureSentence(const std::exception& error)
{
    if (const auto* config = dynamic_cast<const ConfigError*>(&error))
        return config->message();
    return QString::fromUtf8(error.what());
}

QString sectionTitle(ServicesView::ModelPart part)
{
    switch (part) {
    case ServicesView::ModelPart::answer:
        return Localizer::string("Answer model");
    case ServicesView::ModelPart::fallback:
        return Localizer::string("Fallback model");
    case ServicesView::ModelPart::detection:
        return Localizer::string("Question detection model");
    }
    return {};
}

QString sectionNote(ServicesView::ModelPart part)
{
    switch (part) {
    case ServicesView::ModelPart::answer:
        return Localizer::string("The OpenAI-compatible server that writes the answers.");
    case ServicesView::ModelPart::fallback:
        return Localizer::string("Takes over when the answer model is slow to start or fails.");
    case ServicesView::ModelPart::detection:
        return Localizer::string("Decides which utterances are questions.");
    }
    return {};
}

// Describes where the key stands now, without showing it. The order of the tests matters: a chosen
// environment variable wins over whatever reference was loaded, but just while the keyring is
// missing, and the hints for a local or optional key apply when there is no reference at all.
QString placeholderFor(const KeyField& key, bool keyringAvailable, bool local, bool optional)
{
    if (!keyringAvailable && key.without == KeyField::Without::environment)
        return Localizer::string("Set in the environment variable below");
    const QString& reference = key.reference;
    if (reference.startsWith(QStringLiteral("keyring:"))) {
        return keyringAvailable ? Localizer::string("Stored in the keyring")
                                : Localizer::string("In the keyring, which is not available: enter the key again");
    }
    // The prefix is cut by its length: "env: MY_KEY" loses 4 characters, is trimmed and shows as
    // "From $MY_KEY".
    if (reference.startsWith(QStringLiteral("env:")))
        return Localizer::string(QStringLiteral("From $%1$@"), { reference.mid(4).trimmed() });
    if (reference.startsWith(QStringLiteral("file:"))) {
        QString path = reference.mid(5).trimmed();
        const QString home = QDir::homePath();
        // The slash is part of the comparison so that a home of /home/ann does not match
        // /home/anna/key. With that home, /home/ann/keys/a becomes ~/keys/a.
        if (path.startsWith(home + QLatin1Char('/')))
            path = QLatin1Char('~') + path.mid(home.size());
        return Localizer::string(QStringLiteral("From file %1$@"), { path });
    }
    // A reference with none of the three prefixes is taken to be the key itself, so it goes
    // through masked() before it reaches the screen.
    if (!reference.isEmpty())
        return Localizer::string(QStringLiteral("Written in the configuration file (%1$@)"), { Secret(reference).masked() });
    if (local)
        return Localizer::string("Not needed for a local server");
    if (optional)
        return Localizer::string("Optional");
    return Localizer::string("Paste the API key");
}

// One caption and its field in the block's grid.
QLabel* addRow(QGridLayout* grid, const QString& caption, QWidget* field, QWidget* parent)
{
    // The row is read once, before either widget is added. Adding the caption makes the grid grow,
    // so asking again for the field would put it one row lower.
    const int row = grid->rowCount();
    auto* text = label(caption, ViewStyle::font(TextStyle::body), ViewStyle::primaryLabel(), parent);
    text->setWordWrap(false);
    text->setBuddy(field);
    // Marks the caption for the width pass at the end of build(), which finds captions by this
    // property. A caption without it would not line up with the others.
    text->setProperty("servicesCaption", true);
    grid->addWidget(text, row, 0, Qt::AlignVCenter);
    grid->addWidget(field, row, 1);
    return text;
}

QLineEdit* lineEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setFont(ViewStyle::font(TextStyle::body));
    return edit;
}

QComboBox* comboBox(QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setFont(ViewStyle::font(TextStyle::body));
    return combo;
}

QPushButton* smallButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFont(ViewStyle::font(TextStyle::body));
    // In a dialog a push button can become the default when it gets the focus, and Enter would
    // then press it instead of Save.
    button->setAutoDefault(false);
    return button;
}

// A section's box in the page and the column its parts stand in.
QVBoxLayout* openSection(ServicesView::SectionBlock& b, QWidget* content)
{
    // The whole section lives in this one widget, so syncVisibility() can hide or show it in a
    // single call.
    b.box = new QWidget(content);
    auto* block = new QVBoxLayout(b.box);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(6);
    return block;
}

// The captions and fields of a section, two columns.
QGridLayout* sectionGrid()
{
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    return grid;
}

// The grid under the section's heading, the Test row under the grid, and the box put on the page.
void closeSection(ServicesView::SectionBlock& b, QVBoxLayout* block, QGridLayout* grid, QVBoxLayout* stack)
{
    // Creates the test button, spinner and result line, so it has to run before nameParts() and
    // before the button is connected. The button is aligned to the top because the result beside
    // it may take several lines.
    block->addLayout(grid);
    auto* testRow = new QHBoxLayout;
    testRow->setSpacing(8);
    b.test = smallButton(Localizer::string("Test"), b.box);
    testRow->addWidget(b.test, 0, Qt::AlignTop);
    b.spinner = new ActivitySpinner(ViewStyle::pixelSize(TextStyle::body) + 2, ViewStyle::secondaryLabel(), b.box);
    b.spinner->hide();
    testRow->addWidget(b.spinner, 0, Qt::AlignVCenter);
    b.testLine = label(QString(), ViewStyle::font(TextStyle::caption), ViewStyle::secondaryLabel(), b.box);
    b.testLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    testRow->addWidget(b.testLine, 1, Qt::AlignVCenter);
    block->addLayout(testRow);
    stack->addWidget(b.box);
}

// Names a driver from outside finds the fields by (the end-to-end report lists named widgets).
void nameKeyChoice(const ServicesView::KeyChoice& choice, const QString& prefix)
{
    choice.where->setObjectName(prefix + QStringLiteral("-key-where"));
    choice.variable->setObjectName(prefix + QStringLiteral("-key-variable"));
}

// Needs a finished block, since it writes to the widget pointers without checking them. The
// detection prefix ends in "-model" to stay apart from the "services-detection" combo box, so the
// model field of that section is named "services-detection-model-model".
void nameParts(const ServicesView::ModelBlock& b, ServicesView::ModelPart part)
{
    QString prefix;
    switch (part) {
    case ServicesView::ModelPart::answer:
        prefix = QStringLiteral("services-answer");
        break;
    case ServicesView::ModelPart::fallback:
        prefix = QStringLiteral("services-fallback");
        break;
    case ServicesView::ModelPart::detection:
        prefix = QStringLiteral("services-detection-model");
        break;
    }
    b.preset->setObjectName(prefix + QStringLiteral("-preset"));
    b.localServer->setObjectName(prefix + QStringLiteral("-local-server"));
    b.address->setObjectName(prefix + QStringLiteral("-address"));
    b.model->setObjectName(prefix + QStringLiteral("-model"));
    b.refresh->setObjectName(prefix + QStringLiteral("-refresh"));
    b.listLine->setObjectName(prefix + QStringLiteral("-list-line"));
    b.key->setObjectName(prefix + QStringLiteral("-key"));
    nameKeyChoice(b.keyChoice, prefix);
    b.test->setObjectName(prefix + QStringLiteral("-test"));
    b.testLine->setObjectName(prefix + QStringLiteral("-test-line"));
}

void nameParts(const ServicesView::SpeechBlock& b, ServicesView::SpeechPart part)
{
    const QString prefix = part == ServicesView::SpeechPart::primary ? QStringLiteral("services-speech")
                                                                     : QStringLiteral("services-second-speech");
    b.provider->setObjectName(prefix + QStringLiteral("-provider"));
    b.address->setObjectName(prefix + QStringLiteral("-address"));
    b.key->setObjectName(prefix + QStringLiteral("-key"));
    nameKeyChoice(b.keyChoice, prefix);
    b.model->setObjectName(prefix + QStringLiteral("-model"));
    b.language->setObjectName(prefix + QStringLiteral("-language"));
    b.test->setObjectName(prefix + QStringLiteral("-test"));
    b.testLine->setObjectName(prefix + QStringLiteral("-test-line"));
}

// Returns a reference into the form, which must outlive its use. A section the form does not have
// gets a shared empty key, static so that the reference stays valid after the return.
const KeyField& loadedKey(const ServicesForm& form, ServicesView::ModelPart part)
{
    static const KeyField none;
    switch (part) {
    case ServicesView::ModelPart::answer:
        return form.answer.key;
    case ServicesView::ModelPart::fallback:
        return form.fallback ? form.fallback->key : none;
    case ServicesView::ModelPart::detection:
        // The key counts just when the loaded form really used a separate detection model. With
        // rules or the answer model, the section starts without a stored key.
        return form.detection == ServicesForm::Detection::ownModel ? form.detectionModel.key : none;
    }
    return none;
}

const KeyField& loadedKey(const ServicesForm& form, ServicesView::SpeechPart part)
{
    static const KeyField none;
    if (part == ServicesView::SpeechPart::primary)
        return form.speech.key;
    return form.secondSpeech ? form.secondSpeech->key : none;
}

// Returns a copy the caller may change. A missing fallback gives a fresh section, so its fields
// have starting values if the user turns the switch on.
ModelSection loadedModel(const ServicesForm& form, ServicesView::ModelPart part)
{
    switch (part) {
    case ServicesView::ModelPart::answer:
        return form.answer;
    case ServicesView::ModelPart::fallback:
        return form.fallback.value_or(ModelSection::fresh());
    case ServicesView::ModelPart::detection:
        return form.detectionModel;
    }
    return ModelSection::fresh();
}

SpeechSection loadedSpeech(const ServicesForm& form, ServicesView::SpeechPart part)
{
    if (part == ServicesView::SpeechPart::primary)
        return form.speech;
    return form.secondSpeech.value_or(SpeechSection {});
}

} // namespace

// The widgets must exist before display() writes to them. The default form is shown at once, so
// the page is complete while runLoad() reads the real one. The worker is shared because a run
// holds its own pointer to it and may still be waiting on it after the page has gone.
ServicesView::ServicesView(Hooks hooks, QWidget* parent)
    : QWidget(parent)
    , hooks_(std::move(hooks))
    , worker_(std::make_shared<async::SerialExecutor>())
{
    build();
    display(loadedForm_);
    track(async::spawn(this, &ServicesView::runLoad, QPointer<ServicesView>(this)));
}

// Asks the runs still in progress to stop. One that resumes later finds its QPointer empty or a
// stop requested, and returns before it reaches a widget.
ServicesView::~ServicesView()
{
    for (const auto& task : tasks_)
        task.cancel();
}

// Lays the page out from top to bottom, with a divider before each section. Headings and switches
// of the optional sections are put directly on the page and not in the section's box, since hiding
// the box would otherwise hide the switch that brings it back.
void ServicesView::build()
{
    setPalette(darkPalette(palette()));
    setAutoFillBackground(true);

    const PageParts::Scrolling page = PageParts::scrolling(this, 20);
    QWidget* content = page.content;
    QVBoxLayout* stack = page.stack;
    // Names a driver from outside scrolls the page by.
    content->setObjectName(QStringLiteral("services-content"));
    if (auto* scroll = findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly))
        scroll->setObjectName(QStringLiteral("services-scroll"));

    const QFont caption = ViewStyle::font(TextStyle::caption);
    stack->addWidget(label(
        Localizer::string("Services"), ViewStyle::font(TextStyle::title2), ViewStyle::primaryLabel(), content));
    stack->addWidget(label(Localizer::string("Your own model server and speech-to-text service. Keys are kept in "
                                             "the desktop's keyring; the configuration file only names them."),
        caption, OverlayTheme::appSecondaryText, content));

    keyringNotice_ = label(QString(), caption, ViewStyle::orange(), content);
    keyringNotice_->setObjectName(QStringLiteral("services-keyring-notice"));
    keyringNotice_->hide();
    stack->addWidget(keyringNotice_);

    stack->addWidget(divider(content));
    buildModel(stack, content, ModelPart::answer);

    stack->addWidget(divider(content));
    stack->addWidget(label(
        Localizer::string("Fallback model"), ViewStyle::font(TextStyle::headline), ViewStyle::primaryLabel(), content));
    fallbackSwitch_ = new QCheckBox(Localizer::string("Use a fallback model"), content);
    fallbackSwitch_->setFont(ViewStyle::font(TextStyle::body));
    stack->addWidget(fallbackSwitch_);
    buildModel(stack, content, ModelPart::fallback);
    // toggled is also sent when display() sets the switch, so syncVisibility() can run while a
    // form is still being filled in. That works because every widget it reads was created here
    // beforehand.
    connect(fallbackSwitch_, &QCheckBox::toggled, this, &ServicesView::syncVisibility);

    stack->addWidget(divider(content));
    stack->addWidget(label(Localizer::string("Question detection"), ViewStyle::font(TextStyle::headline),
        ViewStyle::primaryLabel(), content));
    auto* detectionGrid = new QGridLayout;
    detectionGrid->setHorizontalSpacing(10);
    detectionGrid->setColumnStretch(1, 1);
    detection_ = comboBox(content);
    detection_->setObjectName(QStringLiteral("services-detection"));
    detection_->addItem(Localizer::string("Rules (no model)"), static_cast<int>(ServicesForm::Detection::rules));
    detection_->addItem(Localizer::string("The answer model"), static_cast<int>(ServicesForm::Detection::answerModel));
    detection_->addItem(Localizer::string("A model of its own"), static_cast<int>(ServicesForm::Detection::ownModel));
    addRow(detectionGrid, Localizer::string("Detect with"), detection_, content);
    stack->addLayout(detectionGrid);
    // activated comes from a user's choice and not from setCurrentIndex(), which is why display()
    // ends with a syncVisibility() call of its own.
    connect(detection_, &QComboBox::activated, this, &ServicesView::syncVisibility);
    buildModel(stack, content, ModelPart::detection);

    stack->addWidget(divider(content));
    buildSpeech(stack, content, SpeechPart::primary);

    stack->addWidget(divider(content));
    stack->addWidget(label(Localizer::string("Second speech service"), ViewStyle::font(TextStyle::headline),
        ViewStyle::primaryLabel(), content));
    secondSpeechSwitch_ = new QCheckBox(Localizer::string("Switch to a second service when the first one fails"), content);
    secondSpeechSwitch_->setFont(ViewStyle::font(TextStyle::body));
    stack->addWidget(secondSpeechSwitch_);
    buildSpeech(stack, content, SpeechPart::second);
    connect(secondSpeechSwitch_, &QCheckBox::toggled, this, &ServicesView::syncVisibility);

    stack->addWidget(divider(content));
    stack->addWidget(label(Localizer::string("Configuration file"), caption, OverlayTheme::appSecondaryText, content));
    path_ = label(hooks_.filePath, caption, ViewStyle::primaryLabel(), content);
    path_->setObjectName(QStringLiteral("services-file-path"));
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    stack->addWidget(path_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    save_ = new QPushButton(Localizer::string("Save"), content);
    save_->setObjectName(QStringLiteral("services-save"));
    AppButtons::styleProminent(save_, AppButtons::Size::regular);
    save_->setDefault(true);
    // Stays off until runLoad() has finished. Before that the fields hold defaults, and saving
    // them would replace the user's settings.
    save_->setEnabled(false);
    footer->addWidget(save_, 0, Qt::AlignTop);
    const int spinnerSize = ViewStyle::pixelSize(TextStyle::body) + 2;
    saveSpinner_ = new ActivitySpinner(spinnerSize, ViewStyle::secondaryLabel(), content);
    saveSpinner_->hide();
    footer->addWidget(saveSpinner_, 0, Qt::AlignVCenter);
    saveLine_ = label(QString(), caption, ViewStyle::secondaryLabel(), content);
    saveLine_->setObjectName(QStringLiteral("services-save-line"));
    saveLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    footer->addWidget(saveLine_, 1, Qt::AlignVCenter);
    stack->addLayout(footer);
    stack->addStretch(1);

    // One caption column down the whole page, so that the fields of every section line up.
    int captionWidth = 0;
    // Takes two passes: the first finds the widest caption, the second gives that width to each of
    // them. With hints of 60, 95 and 80 pixels, all three become at least 95 wide. Captions in
    // hidden sections count too, so the column does not jump when a section opens.
    const QList<QLabel*> labels = content->findChildren<QLabel*>();
    for (QLabel* caption : labels) {
        if (caption->property("servicesCaption").toBool())
            captionWidth = std::max(captionWidth, caption->sizeHint().width());
    }
    for (QLabel* caption : labels) {
        if (caption->property("servicesCaption").toBool())
            caption->setMinimumWidth(captionWidth);
    }

    // The run gets the page as a QPointer and not as a plain pointer, because the page can be
    // destroyed while the save is waiting. track() keeps the handle for the destructor to cancel.
    connect(save_, &QPushButton::clicked, this,
        [this] { track(async::spawn(this, &ServicesView::runSave, QPointer<ServicesView>(this))); });
}

// Shared by model and speech sections; the box must already exist, as it becomes the parent of the
// new widgets.
void ServicesView::buildKey(SectionBlock& b, QGridLayout* grid)
{
    b.key = lineEdit(b.box);
    b.key->setEchoMode(QLineEdit::Password);
    addRow(grid, Localizer::string("API key"), b.key, b.box);
    b.keyChoice = buildKeyChoice(grid, b.box);
    connect(b.keyChoice.where, &QComboBox::activated, this, &ServicesView::syncVisibility);
    // The note under the field names the variable, so it has to follow each keystroke. The signal
    // also comes from setText() in showKey(), which makes syncVisibility() run during display().
    connect(b.keyChoice.variable, &QLineEdit::textChanged, this, &ServicesView::syncVisibility);
}

// Builds the choice offered in place of the keyring. The combo box stores the enum's value with
// each item, so the code reads the choice by value and not by position or translated text.
ServicesView::KeyChoice ServicesView::buildKeyChoice(QGridLayout* grid, QWidget* parent)
{
    KeyChoice choice;
    choice.row = new QWidget(parent);
    auto* line = new QHBoxLayout(choice.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    choice.where = comboBox(choice.row);
    choice.where->addItem(Localizer::string("A key file"), static_cast<int>(KeyField::Without::file));
    choice.where->addItem(
        Localizer::string("An environment variable"), static_cast<int>(KeyField::Without::environment));
    line->addWidget(choice.where);
    choice.variable = lineEdit(choice.row);
    choice.variable->setPlaceholderText(Localizer::string("Variable name, e.g. OPENAI_API_KEY"));
    line->addWidget(choice.variable, 1);
    // Keeps the choice at its own width while the variable's field is hidden.
    line->addStretch(0);
    choice.caption = addRow(grid, Localizer::string("Keep the key in"), choice.row, parent);
    choice.note = label(QString(), ViewStyle::font(TextStyle::caption), OverlayTheme::appSecondaryText, parent);
    // addRow() has just extended the grid, so rowCount() is the next free row and the note lands
    // right under the choice, in the field's column.
    grid->addWidget(choice.note, grid->rowCount(), 1);
    // Hidden from the start; syncKey() shows the three together once the keyring is known to be
    // unavailable.
    for (QWidget* part : { static_cast<QWidget*>(choice.caption), choice.row, static_cast<QWidget*>(choice.note) })
        part->hide();
    return choice;
}

// Fills the block at the enum's index in models_, so the enum's values must match the array's
// positions. The order inside is fixed: the box first, then the grid's rows from top to bottom,
// then closeSection(), and nameParts() and the connections once all the widgets exist.
void ServicesView::buildModel(QVBoxLayout* stack, QWidget* content, ModelPart part)
{
    ModelBlock& b = models_.at(static_cast<size_t>(part));
    QVBoxLayout* block = openSection(b, content);
    // The answer model has no switch, so its heading can stand inside the box. For the other two
    // build() has already placed the heading outside it.
    if (part == ModelPart::answer) {
        block->addWidget(label(sectionTitle(part), ViewStyle::font(TextStyle::headline), ViewStyle::primaryLabel(), b.box));
    }
    block->addWidget(label(sectionNote(part), ViewStyle::font(TextStyle::caption), OverlayTheme::appSecondaryText, b.box));

    QGridLayout* grid = sectionGrid();

    b.preset = comboBox(b.box);
    b.preset->addItem(Localizer::string("OpenAI"), static_cast<int>(ModelSection::Preset::openAI));
    b.preset->addItem(Localizer::string("Local server on this computer"), static_cast<int>(ModelSection::Preset::local));
    b.preset->addItem(
        Localizer::string("Other OpenAI-compatible server"), static_cast<int>(ModelSection::Preset::other));
    addRow(grid, Localizer::string("Server"), b.preset, b.box);

    b.localServer = comboBox(b.box);
    b.localServer->addItem(Localizer::string("Ollama"), static_cast<int>(ModelSection::LocalServer::ollama));
    b.localServer->addItem(
        Localizer::string("llama.cpp server"), static_cast<int>(ModelSection::LocalServer::llamaCpp));
    b.localCaption = addRow(grid, Localizer::string("Local server"), b.localServer, b.box);

    b.address = lineEdit(b.box);
    b.address->setPlaceholderText(Localizer::string("https://server.example/v1"));
    addRow(grid, Localizer::string("Address"), b.address, b.box);

    auto* modelRow = new QWidget(b.box);
    auto* modelLine = new QHBoxLayout(modelRow);
    modelLine->setContentsMargins(0, 0, 0, 0);
    modelLine->setSpacing(8);
    b.model = comboBox(modelRow);
    b.model->setEditable(true);
    // Enter in the field would otherwise add the typed text to the list, which is meant to hold
    // what the server reported.
    b.model->setInsertPolicy(QComboBox::NoInsert);
    b.model->lineEdit()->setPlaceholderText(Localizer::string("Refresh, or type the model"));
    modelLine->addWidget(b.model, 1);
    b.refresh = smallButton(Localizer::string("Refresh"), modelRow);
    modelLine->addWidget(b.refresh);
    addRow(grid, Localizer::string("Model"), modelRow, b.box);

    b.listLine = label(QString(), ViewStyle::font(TextStyle::caption), OverlayTheme::appSecondaryText, b.box);
    b.listLine->hide();
    grid->addWidget(b.listLine, grid->rowCount(), 1);

    buildKey(b, grid);
    closeSection(b, block, grid, stack);
    nameParts(b, part);

    connect(b.preset, &QComboBox::activated, this, [this, part] { presetChosen(part); });
    // Choosing another local server rewrites the address with that server's preset, replacing
    // whatever stood in the field. The block is looked up again through part, which is captured by
    // value.
    connect(b.localServer, &QComboBox::activated, this, [this, part] {
        ModelBlock& m = models_.at(static_cast<size_t>(part));
        m.address->setText(ModelSection::presetAddress(ModelSection::Preset::local,
            static_cast<ModelSection::LocalServer>(m.localServer->currentData().toInt())));
    });
    connect(b.refresh, &QPushButton::clicked, this,
        [this, part] { track(async::spawn(this, &ServicesView::runRefresh, QPointer<ServicesView>(this), part)); });
    connect(b.test, &QPushButton::clicked, this,
        [this, part] { track(async::spawn(this, &ServicesView::runTestModel, QPointer<ServicesView>(this), part)); });
}

// Works like buildModel(), on speeches_. The address row is created for every provider, and
// syncVisibility() hides it unless the compatible server is chosen.
void ServicesView::buildSpeech(QVBoxLayout* stack, QWidget* content, SpeechPart part)
{
    SpeechBlock& b = speeches_.at(static_cast<size_t>(part));
    QVBoxLayout* block = openSection(b, content);
    if (part == SpeechPart::primary) {
        block->addWidget(label(Localizer::string("Speech-to-text"), ViewStyle::font(TextStyle::headline),
            ViewStyle::primaryLabel(), b.box));
        block->addWidget(label(Localizer::string("Turns the interviewer's voice into text as it is spoken."),
            ViewStyle::font(TextStyle::caption), OverlayTheme::appSecondaryText, b.box));
    }

    QGridLayout* grid = sectionGrid();
    b.provider = comboBox(b.box);
    b.provider->addItem(Localizer::string("Deepgram"), static_cast<int>(SpeechSection::Provider::deepgram));
    b.provider->addItem(Localizer::string("Soniox"), static_cast<int>(SpeechSection::Provider::soniox));
    b.provider->addItem(Localizer::string("OpenAI realtime"), static_cast<int>(SpeechSection::Provider::openaiRealtime));
    b.provider->addItem(Localizer::string("A compatible server at its address"),
        static_cast<int>(SpeechSection::Provider::compatible));
    addRow(grid, Localizer::string("Service"), b.provider, b.box);
    b.address = lineEdit(b.box);
    b.address->setPlaceholderText(Localizer::string("wss://speech.example/v1/listen"));
    b.addressCaption = addRow(grid, Localizer::string("Address"), b.address, b.box);
    buildKey(b, grid);
    b.model = lineEdit(b.box);
    b.model->setPlaceholderText(Localizer::string("Optional: the service's default"));
    addRow(grid, Localizer::string("Model"), b.model, b.box);
    b.language = lineEdit(b.box);
    b.language->setPlaceholderText(Localizer::string("Optional, e.g. en"));
    addRow(grid, Localizer::string("Language"), b.language, b.box);
    closeSection(b, block, grid, stack);
    nameParts(b, part);

    connect(b.provider, &QComboBox::activated, this, [this, part] { providerChosen(part); });
    connect(b.test, &QPushButton::clicked, this,
        [this, part] { track(async::spawn(this, &ServicesView::runTestSpeech, QPointer<ServicesView>(this), part)); });
}

// Writes a form into the widgets. Sections the form does not have are filled as well, from the
// defaults of loadedModel() and loadedSpeech(), and then hidden through their switches. The
// placeholders come from loadedForm_ and not from the argument, so a caller must store the form
// there first.
void ServicesView::display(const ServicesForm& form)
{
    for (ModelPart part : { ModelPart::answer, ModelPart::fallback, ModelPart::detection })
        showModel(part, loadedModel(form, part));
    for (SpeechPart part : { SpeechPart::primary, SpeechPart::second })
        showSpeech(part, loadedSpeech(form, part));
    fallbackSwitch_->setChecked(form.fallback.has_value());
    detection_->setCurrentIndex(detection_->findData(static_cast<int>(form.detection)));
    secondSpeechSwitch_->setChecked(form.secondSpeech.has_value());
    // Needed even though the switches call it themselves: a switch that already had the right
    // state sends no signal, and setting the combo boxes does not send activated.
    syncVisibility();
}

void ServicesView::showModel(ModelPart part, const ModelSection& section)
{
    ModelBlock& b = models_.at(static_cast<size_t>(part));
    b.preset->setCurrentIndex(b.preset->findData(static_cast<int>(section.preset)));
    b.localServer->setCurrentIndex(b.localServer->findData(static_cast<int>(section.localServer)));
    b.address->setText(section.baseURL);
    // Clearing drops the names from an earlier refresh and the text with them, so the saved model
    // has to be written afterwards.
    b.model->clear();
    b.model->setEditText(section.model);
    showKey(b, section.key);
}

void ServicesView::showSpeech(SpeechPart part, const SpeechSection& section)
{
    SpeechBlock& b = speeches_.at(static_cast<size_t>(part));
    b.provider->setCurrentIndex(b.provider->findData(static_cast<int>(section.provider)));
    b.address->setText(section.url);
    b.model->setText(section.model);
    b.language->setText(section.language);
    showKey(b, section.key);
}

// Empties the field rather than filling it: a stored key is described by the placeholder, and text
// in this field means a newly typed key.
void ServicesView::showKey(const SectionBlock& block, const KeyField& key)
{
    block.key->clear();
    const KeyChoice& c = block.keyChoice;
    c.where->setCurrentIndex(c.where->findData(static_cast<int>(key.without)));
    c.variable->setText(key.variable);
}

// Brings the key row in line with the keyring's state and the user's choice. With a keyring, the
// choice is hidden and the field stays open, whatever the hidden combo box says. Without one,
// choosing a variable and typing MY_KEY locks the field, since the key will come from the
// environment, and the note asks the user to set MY_KEY before starting.
void ServicesView::syncKey(const SectionBlock& block, const KeyField& key, bool optional, bool local)
{
    QLineEdit* field = block.key;
    const KeyChoice& choice = block.keyChoice;
    const bool keyring = loadedForm_.keyringAvailable;
    for (QWidget* part : { static_cast<QWidget*>(choice.caption), choice.row, static_cast<QWidget*>(choice.note) })
        part->setVisible(!keyring);
    const bool environment
        = !keyring && static_cast<KeyField::Without>(choice.where->currentData().toInt()) == KeyField::Without::environment;
    choice.variable->setVisible(environment);
    // The placeholder has to follow the choice on screen, which may differ from the loaded one, so
    // a copy of the key gets the current value.
    KeyField shown = key;
    shown.without = static_cast<KeyField::Without>(choice.where->currentData().toInt());
    field->setPlaceholderText(placeholderFor(shown, keyring, local, optional));
    // A long path does not fit the field; the whole of it is a hover away.
    field->setToolTip(field->placeholderText());
    field->setEnabled(!environment);
    if (environment) {
        const QString name = choice.variable->text().trimmed();
        choice.note->setText(name.isEmpty()
                ? Localizer::string("Name the variable; set it to the key before you start Interview Tessary.")
                : Localizer::string(QStringLiteral("Set %1$@ to the key before you start Interview Tessary."), { name }));
    } else {
        choice.note->setText(Localizer::string("Save writes the key to a file that only you can read."));
    }
}

// The one place that works out what is visible and enabled, from the widgets and loadedForm_
// alone. Running it twice gives the same result, so any signal may call it. It must not write to
// the switches or the variable fields, whose signals lead back here.
void ServicesView::syncVisibility()
{
    for (ModelPart part : { ModelPart::answer, ModelPart::fallback, ModelPart::detection }) {
        ModelBlock& b = models_.at(static_cast<size_t>(part));
        const auto preset = static_cast<ModelSection::Preset>(b.preset->currentData().toInt());
        const bool local = preset == ModelSection::Preset::local;
        b.localServer->setVisible(local);
        b.localCaption->setVisible(local);
        // The last two arguments choose the hint for an empty key: "Optional" for another
        // compatible server, "Not needed" for a local one, and the request to paste a key for the
        // remaining preset.
        syncKey(b, loadedKey(loadedForm_, part), preset == ModelSection::Preset::other, local);
    }
    for (SpeechPart part : { SpeechPart::primary, SpeechPart::second }) {
        SpeechBlock& b = speeches_.at(static_cast<size_t>(part));
        const auto provider = static_cast<SpeechSection::Provider>(b.provider->currentData().toInt());
        const bool compatible = provider == SpeechSection::Provider::compatible;
        b.address->setVisible(compatible);
        b.addressCaption->setVisible(compatible);
        syncKey(b, loadedKey(loadedForm_, part), compatible, false);
    }
    // Hiding a box leaves its fields as they are, so turning a switch off and on again brings back
    // what was typed.
    modelBlock(ModelPart::fallback).box->setVisible(fallbackSwitch_->isChecked());
    modelBlock(ModelPart::detection).box->setVisible(
        detection_->currentData().toInt() == static_cast<int>(ServicesForm::Detection::ownModel));
    speechBlock(SpeechPart::second).box->setVisible(secondSpeechSwitch_->isChecked());
}

// Runs on a user's choice and not while a form is displayed, so a loaded address is not
// overwritten by the preset. The old model list, its message and the last test result describe the
// previous server and are removed along with the address.
void ServicesView::presetChosen(ModelPart part)
{
    ModelBlock& b = models_.at(static_cast<size_t>(part));
    const auto preset = static_cast<ModelSection::Preset>(b.preset->currentData().toInt());
    b.address->setText(ModelSection::presetAddress(
        preset, static_cast<ModelSection::LocalServer>(b.localServer->currentData().toInt())));
    // Another server lists other models.
    b.model->clear();
    b.model->setEditText(QString());
    b.listLine->hide();
    b.testLine->clear();
    syncVisibility();
    if (preset == ModelSection::Preset::other)
        b.address->setFocus();
}

void ServicesView::providerChosen(SpeechPart part)
{
    SpeechBlock& b = speeches_.at(static_cast<size_t>(part));
    // An address belongs to the compatible server it was typed for.
    b.address->clear();
    b.testLine->clear();
    syncVisibility();
}

// Starts from the loaded key to keep its reference, which no widget holds. That reference is what
// stands for the key when nothing has been typed.
KeyField ServicesView::keyField(const SectionBlock& block, const KeyField& loaded) const
{
    KeyField key = loaded;
    key.typed = block.key->text();
    key.without = static_cast<KeyField::Without>(block.keyChoice.where->currentData().toInt());
    key.variable = block.keyChoice.variable->text().trimmed();
    return key;
}

// Reads the section as it stands on screen, saved or not, so Test and Refresh work on unsaved
// changes. Starting from the loaded section keeps any value that has no widget on the page.
ModelSection ServicesView::modelSection(ModelPart part) const
{
    const ModelBlock& b = modelBlock(part);
    ModelSection section = loadedModel(loadedForm_, part);
    section.preset = static_cast<ModelSection::Preset>(b.preset->currentData().toInt());
    section.localServer = static_cast<ModelSection::LocalServer>(b.localServer->currentData().toInt());
    section.baseURL = b.address->text();
    section.model = b.model->currentText();
    // The key is taken through loadedKey() and not from the section, so the two agree on when a
    // detection key counts as loaded.
    section.key = keyField(b, loadedKey(loadedForm_, part));
    return section;
}

SpeechSection ServicesView::speechSection(SpeechPart part) const
{
    const SpeechBlock& b = speechBlock(part);
    SpeechSection section = loadedSpeech(loadedForm_, part);
    section.provider = static_cast<SpeechSection::Provider>(b.provider->currentData().toInt());
    section.url = b.address->text();
    section.model = b.model->text();
    section.language = b.language->text();
    section.key = keyField(b, loadedKey(loadedForm_, part));
    return section;
}

// Collects the whole page for saving. The fallback and the second speech service are left unset
// when their switches are off, while the detection model is filled in whatever the choice, with
// the detection value saying whether it is used. The keyring's state has no widget and is carried
// over from the load.
ServicesForm ServicesView::form() const
{
    ServicesForm form;
    form.keyringAvailable = loadedForm_.keyringAvailable;
    form.answer = modelSection(ModelPart::answer);
    if (fallbackSwitch_->isChecked())
        form.fallback = modelSection(ModelPart::fallback);
    form.detection = static_cast<ServicesForm::Detection>(detection_->currentData().toInt());
    form.detectionModel = modelSection(ModelPart::detection);
    form.speech = speechSection(SpeechPart::primary);
    if (secondSpeechSwitch_->isChecked())
        form.secondSpeech = speechSection(SpeechPart::second);
    return form;
}

// Empty text hides the line, so that it takes no room in the layout; any other text shows it
// again.
void ServicesView::setLine(QLabel* line, const QString& text, bool isError)
{
    line->setText(text);
    ViewStyle::setTextColor(line, isError ? errorColor() : ViewStyle::primaryLabel());
    line->setVisible(!text.isEmpty());
}

// Disabling the button keeps a second test of the same section from starting while one runs.
// Ending a test leaves the "Testing…" text in place, so runTest() must write the outcome right
// after.
void ServicesView::setTesting(const SectionBlock& block, bool testing)
{
    block.test->setEnabled(!testing);
    block.spinner->setVisible(testing);
    if (testing) {
        block.testLine->setText(Localizer::string("Testing…"));
        ViewStyle::setTextColor(block.testLine, ViewStyle::secondaryLabel());
        block.testLine->show();
    }
}

// Drops finished handles before adding the new one; otherwise the list would grow with every click
// for as long as the page is open.
void ServicesView::track(async::TaskHandle<> task)
{
    std::erase_if(tasks_, [](const async::TaskHandle<>& t) { return t.isFinished(); });
    tasks_.push_back(std::move(task));
}

// Finds the key for a request: a typed key wins, then the stored reference, and with neither there
// is no key. A typed " abc " is sent as "abc". The arguments are copies because the page may go
// away while this waits. A failed lookup throws, and the callers turn that into the sentence they
// show.
QCoro::Task<std::optional<Secret>> ServicesView::keyFor(
    std::shared_ptr<async::SerialExecutor> worker, Hooks hooks, KeyField key, bool keyringAvailable)
{
    const QString typed = key.typed.trimmed();
    if (!typed.isEmpty())
        co_return Secret(typed);
    const QString reference = key.referenceFor(keyringAvailable);
    if (reference.isEmpty())
        co_return std::nullopt;
    auto resolve = [hooks, reference] { return hooks.resolveKey(reference); };
    // The lookup may have to wait for the keyring or a file, so it runs on the worker and not on
    // the interface's thread.
    std::optional<Secret> secret = co_await worker->run(resolve);
    co_return secret;
}

// Reads the file and asks about the keyring in one job, then fills the page. Each step has its own
// try block, so an unreadable file does not hide a keyring problem, and both can be reported.
QCoro::Task<void> ServicesView::runLoad(std::stop_token stop, QPointer<ServicesView> self)
{
    if (!self)
        co_return;
    struct Loaded {
        QJsonObject document;
        std::optional<QString> readProblem;
        std::optional<QString> keyringProblem;
    };
    Hooks hooks = self->hooks_;
    auto worker = self->worker_;
    auto load = [hooks] {
        Loaded result;
        try {
            result.document = hooks.readDocument();
        } catch (const std::exception& error) {
            result.readProblem = failureSentence(error);
        }
        try {
            result.keyringProblem = hooks.keyringUnavailable();
        } catch (const std::exception& error) {
            result.keyringProblem = failureSentence(error);
        }
        return result;
    };
    Loaded loaded = co_await worker->run(load);
    // The page may have been closed during the wait. From here on its members are used, so this
    // test has to come straight after the await.
    if (!self || stop.stop_requested())
        co_return;
    ServicesForm form = ServicesForm::fromDocument(loaded.document);
    // Any keyring problem, including an exception while asking, counts as unavailable and brings
    // up the choice between a file and a variable.
    form.keyringAvailable = !loaded.keyringProblem;
    // Must be stored before display(), which draws the placeholders and the key choice from
    // loadedForm_.
    self->loadedForm_ = form;
    self->display(form);
    if (loaded.keyringProblem) {
        self->keyringNotice_->setText(Localizer::string(
            QStringLiteral("%1$@ Each key can go to a key file or come from an environment variable instead."),
            { *loaded.keyringProblem }));
    }
    self->keyringNotice_->setVisible(loaded.keyringProblem.has_value());
    // After a failed read the form was built from an empty document. Save is still enabled,
    // because runSave() reads the file again and stops if that fails too.
    if (loaded.readProblem) {
        self->setLine(self->saveLine_,
            Localizer::string(QStringLiteral("The configuration file could not be read: %1$@"), { *loaded.readProblem }),
            true);
    }
    self->loaded_ = true;
    self->save_->setEnabled(true);
    emit self->loaded();
}

// Asks the server at the address on screen for its models. Address and key are fixed at the click,
// so later edits do not affect a request under way. The button stays off until the answer arrives.
QCoro::Task<void> ServicesView::runRefresh(std::stop_token stop, QPointer<ServicesView> self, ModelPart part)
{
    if (!self)
        co_return;
    const ModelSection section = self->modelSection(part);
    Hooks hooks = self->hooks_;
    auto worker = self->worker_;
    self->modelBlock(part).refresh->setEnabled(false);
    const bool keyringAvailable = self->loadedForm_.keyringAvailable;
    ServiceProbe::ModelList list;
    try {
        // Both waits share one try block, so a key that cannot be read and a server that cannot be
        // reached end up in the same message line. The page is not touched between them, as it may
        // already be gone.
        std::optional<Secret> secret = co_await keyFor(worker, hooks, section.key, keyringAvailable);
        list = co_await hooks.listModels(QUrl(section.baseURL.trimmed()), secret);
    } catch (const std::exception& error) {
        list.problem = failureSentence(error);
    }
    if (!self || stop.stop_requested())
        co_return;
    const ModelBlock& b = self->modelBlock(part);
    b.refresh->setEnabled(true);
    // Read after the wait and before clear(), to keep what the user typed in the meantime. With
    // "c" in the field and a reply of "a" and "b", the text stays "c"; with an empty field, "a" is
    // chosen.
    const QString chosen = b.model->currentText().trimmed();
    b.model->clear();
    b.model->addItems(list.models);
    if (!chosen.isEmpty())
        b.model->setEditText(chosen);
    else if (!list.models.isEmpty())
        b.model->setCurrentIndex(0);
    else
        b.model->setEditText(QString());
    // A problem is shown in the error colour, while an empty list is a valid answer and gets a
    // plain hint. In both cases the user can still type a name.
    if (list.problem) {
        self->setLine(b.listLine,
            Localizer::string(QStringLiteral("%1$@ Type the model's name instead."), { *list.problem }), true);
    } else if (list.models.isEmpty()) {
        self->setLine(b.listLine, Localizer::string("The server lists no models: type the model's name."), false);
    } else {
        self->setLine(b.listLine,
            Localizer::plural(list.models.size(), QStringLiteral("The server lists 1 model."),
                QStringLiteral("The server lists %1$@ models.")),
            false);
    }
}

// Binds the section to a check that lacks just the key, and leaves the rest to runTest(). The
// check holds copies of the hook and the section, so it does not depend on the page while it
// waits.
QCoro::Task<void> ServicesView::runTestModel(std::stop_token stop, QPointer<ServicesView> self, ModelPart part)
{
    if (!self)
        co_return;
    const ModelSection section = self->modelSection(part);
    auto testModel = self->hooks_.testModel;
    Check check
        = [testModel, section](std::optional<Secret> key) { return testModel(testConfig(section, key)); };
    co_await runTest(stop, self, &self->modelBlock(part), section.key, check);
}

QCoro::Task<void> ServicesView::runTestSpeech(std::stop_token stop, QPointer<ServicesView> self, SpeechPart part)
{
    if (!self)
        co_return;
    const SpeechSection section = self->speechSection(part);
    auto testSpeech = self->hooks_.testSpeech;
    Check check
        = [testSpeech, section](std::optional<Secret> key) { return testSpeech(testConfig(section, key)); };
    co_await runTest(stop, self, &self->speechBlock(part), section.key, check);
}

// The common course of both kinds of test: mark the section busy, find the key, run the check,
// show the sentence. The block pointer leads into the page, so it may be used before the first
// wait and again after the page has been checked, but not in between. The callers have checked the
// page on entry.
QCoro::Task<void> ServicesView::runTest(
    std::stop_token stop, QPointer<ServicesView> self, const SectionBlock* block, KeyField key, Check check)
{
    Hooks hooks = self->hooks_;
    auto worker = self->worker_;
    const bool keyringAvailable = self->loadedForm_.keyringAvailable;
    self->setTesting(*block, true);
    ServiceProbe::Outcome outcome;
    try {
        std::optional<Secret> secret = co_await keyFor(worker, hooks, key, keyringAvailable);
        outcome = co_await check(secret);
    } catch (const std::exception& error) {
        // An exception becomes a failed outcome, so the code below has one path and the button is
        // released in either case.
        outcome = { false, failureSentence(error) };
    }
    if (!self || stop.stop_requested())
        co_return;
    self->setTesting(*block, false);
    self->setLine(block->testLine, outcome.sentence, !outcome.ok);
}

// Checks the form, hands the writing to the worker and then shows the result. The opening test
// ignores a request while a save is running or before the load has finished, whatever the state of
// the button.
QCoro::Task<void> ServicesView::runSave(std::stop_token stop, QPointer<ServicesView> self)
{
    if (!self || self->saving_ || !self->loaded_)
        co_return;
    ServicesForm form = self->form();
    const QStringList problems = form.problems(self->hooks_.addressProblem);
    // All problems are listed together, one per line, and the run ends before anything is read or
    // written.
    if (!problems.isEmpty()) {
        self->setLine(self->saveLine_, problems.join(QLatin1Char('\n')), true);
        co_return;
    }
    struct Outcome {
        std::optional<QString> failure;
        ServicesForm form;
    };
    Hooks hooks = self->hooks_;
    auto worker = self->worker_;
    self->saving_ = true;
    self->save_->setEnabled(false);
    self->saveSpinner_->show();
    self->setLine(self->saveLine_, Localizer::string("Saving…"), false);
    // The job works on its own copy of the form and is mutable because storeKeys() may change that
    // copy. The copy is returned in the outcome so that the page can take over the new key
    // references.
    auto save = [hooks, form]() mutable {
        Outcome outcome;
        QJsonObject existing;
        try {
            // The file is read again so that changes made to it since the page was loaded are the
            // basis of the new document. This comes first: if it fails, no key has been stored
            // yet.
            existing = hooks.readDocument();
        } catch (const std::exception& error) {
            outcome.failure = Localizer::string(
                QStringLiteral("Nothing was saved: the configuration file could not be read. %1$@"),
                { failureSentence(error) });
            return outcome;
        }
        try {
            // Keys are stored before the document is written, so that the file does not name a key
            // that could not be stored.
            form.storeKeys(hooks.storeKey, hooks.writeKeyFile);
        } catch (const std::exception& error) {
            outcome.failure = Localizer::string(
                QStringLiteral("Nothing was saved: a key could not be stored. %1$@"), { failureSentence(error) });
            return outcome;
        }
        try {
            hooks.writeDocument(form.toDocument(existing));
        } catch (const std::exception& error) {
            // Keys may have been stored by now, so this sentence does not begin with "Nothing was
            // saved" as the two before it do.
            outcome.failure = failureSentence(error);
            return outcome;
        }
        outcome.form = form;
        return outcome;
    };
    Outcome outcome = co_await worker->run(save);
    // Closing the page during the wait skips the display and the signal, but the job has already
    // done its work.
    if (!self || stop.stop_requested())
        co_return;
    self->saving_ = false;
    self->save_->setEnabled(true);
    self->saveSpinner_->hide();
    if (outcome.failure) {
        self->setLine(self->saveLine_, *outcome.failure, true);
        co_return;
    }
    // The fields now show where the keys went.
    self->loadedForm_ = outcome.form;
    // Text left in these fields would cover the placeholders and count as a newly typed key in the
    // next test or save.
    for (const ModelBlock& b : self->models_)
        b.key->clear();
    for (const SpeechBlock& b : self->speeches_)
        b.key->clear();
    // Redraws the placeholders from the form stored just above, so it has to follow that
    // assignment.
    self->syncVisibility();

    QStringList variables;
    ServicesForm saved = outcome.form;
    for (const auto& [name, key] : saved.keys()) {
        const QString reference = key->referenceFor(saved.keyringAvailable);
        // Without a keyring, the user has to set these variables by hand, so they are named in the
        // message. With a keyring, an env: reference is left unmentioned.
        if (reference.startsWith(QStringLiteral("env:")) && !saved.keyringAvailable)
            variables << reference.mid(4);
    }
    // Sections may share a variable. If two use env:A and one uses env:B, the list A, A, B becomes
    // A, B and the message says "Set A, B to their keys".
    variables.removeDuplicates();
    QString sentence = Localizer::string("Saved.");
    if (variables.size() == 1) {
        sentence += QLatin1Char(' ')
            + Localizer::string(
                QStringLiteral("Set %1$@ to its key before you start Interview Tessary."), { variables.first() });
    } else if (variables.size() > 1) {
        sentence += QLatin1Char(' ')
            + Localizer::string(QStringLiteral("Set %1$@ to their keys before you start Interview Tessary."),
                { variables.join(QStringLiteral(", ")) });
    }
    self->setLine(self->saveLine_, sentence, false);
    // Sent last, when the fields, the loaded form and the message already show the saved state to
    // whoever listens.
    emit self->saved();
}

} // namespace tessary

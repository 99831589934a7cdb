#include "TessaryUI/Hints/AnswerCard.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Hints/FeedBlock.h"
#include "TessaryUI/Hints/TypingDots.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/BandedFill.h"
#include "TessaryUI/Style/CopyMenu.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <list>
#include <optional>

namespace tessary {

// MARK: inline Markdown

namespace InlineMarkdown {

namespace {

// One piece of the rendered run, in order. Emphasis and links are spans opened and closed around text.
struct Piece {
    enum class Kind { text, code, open, close };
    Kind kind = Kind::text;
    QString text; // text and code: the characters; open and close: the tag ("b", "i", "s", "a")
    QString href; // an open "a": the address, empty when it is not one a click may open
};

using Pieces = std::list<Piece>;

// A run of "*", "_" or "~" that may open or close emphasis.
struct Delimiter {
    Pieces::iterator node;
    QChar ch;
    int count = 0; // characters still unmatched
    int original = 0;
    bool canOpen = false;
    bool canClose = false;
    bool removed = false;
};

struct Bracket {
    Pieces::iterator node;
    qsizetype sourceStart = 0;
    std::size_t delimiterBottom = 0;
    bool image = false;
    bool active = true;
};

bool isSpace(QChar c)
{
    return c.isSpace();
}

bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

bool isAsciiPunctuation(QChar c)
{
    const char16_t u = c.unicode();
    return u < 128 && std::ispunct(int(u));
}

class Parser {
public:
    explicit Parser(QStringView text)
        : s_(text)
    {
    }

    Pieces run()
    {
        qsizetype i = 0;
        while (i < s_.size()) {
            const QChar c = s_[i];
            if (c == u'\\' && i + 1 < s_.size() && isAsciiPunctuation(s_[i + 1])) {
                buffer_ += s_[i + 1];
                i += 2;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                i = delimiterRun(i);
            } else if (c == u'!' && i + 1 < s_.size() && s_[i + 1] == u'[') {
                openBracket(i, true);
                i += 2;
            } else if (c == u'[') {
                openBracket(i, false);
                i += 1;
            } else if (c == u']') {
                i = closeBracket(i);
            } else if (c == u'<') {
                i = autolink(i);
            } else {
                buffer_ += c;
                ++i;
            }
        }
        flush();
        processEmphasis(0);
        return std::move(pieces_);
    }

private:
    void flush()
    {
        if (buffer_.isEmpty())
            return;
        pieces_.push_back({ Piece::Kind::text, buffer_, {} });
        buffer_.clear();
    }

    Pieces::iterator pushText(const QString& text)
    {
        flush();
        pieces_.push_back({ Piece::Kind::text, text, {} });
        return std::prev(pieces_.end());
    }

    qsizetype runLength(qsizetype i, QChar c) const
    {
        qsizetype j = i;
        while (j < s_.size() && s_[j] == c)
            ++j;
        return j - i;
    }

    qsizetype codeSpan(qsizetype i)
    {
        const qsizetype n = runLength(i, u'`');
        for (qsizetype j = i + n; j < s_.size();) {
            if (s_[j] != u'`') {
                ++j;
                continue;
            }
            const qsizetype m = runLength(j, u'`');
            if (m == n) {
                QString code = s_.mid(i + n, j - i - n).toString();
                code.replace(u'\n', u' ');
                const bool allSpaces = code.count(u' ') == code.size();
                if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !allSpaces)
                    code = code.mid(1, code.size() - 2);
                flush();
                pieces_.push_back({ Piece::Kind::code, code, {} });
                return j + m;
            }
            j += m;
        }
        buffer_ += s_.mid(i, n);
        return i + n;
    }

    qsizetype delimiterRun(qsizetype i)
    {
        const QChar c = s_[i];
        const qsizetype n = runLength(i, c);
        const QChar before = i > 0 ? s_[i - 1] : QChar(u' ');
        const QChar after = i + n < s_.size() ? s_[i + n] : QChar(u' ');
        const bool left
            = !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
        const bool right
            = !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
        Delimiter d;
        d.ch = c;
        d.count = d.original = int(n);
        if (c == u'_') {
            d.canOpen = left && (!right || isPunctuation(before));
            d.canClose = right && (!left || isPunctuation(after));
        } else {
            d.canOpen = left;
            d.canClose = right;
        }
        // Strikethrough takes one or two tildes; longer runs are text.
        if (c == u'~' && n > 2)
            d.canOpen = d.canClose = false;
        d.node = pushText(s_.mid(i, n).toString());
        if (d.canOpen || d.canClose)
            delimiters_.push_back(d);
        return i + n;
    }

    void openBracket(qsizetype i, bool image)
    {
        Bracket b;
        b.node = pushText(image ? QStringLiteral("![") : QStringLiteral("["));
        b.sourceStart = i;
        b.delimiterBottom = delimiters_.size();
        b.image = image;
        brackets_.push_back(b);
    }

    // The "(destination "title")" after a link text, from just past "]"; its end, or nothing.
    std::optional<std::pair<QString, qsizetype>> inlineLink(qsizetype i) const
    {
        if (i >= s_.size() || s_[i] != u'(')
            return std::nullopt;
        qsizetype j = skipSpaces(i + 1);
        QString destination;
        if (j < s_.size() && s_[j] == u'<') {
            ++j;
            while (j < s_.size() && s_[j] != u'>') {
                if (s_[j] == u'\n' || s_[j] == u'<')
                    return std::nullopt;
                if (s_[j] == u'\\' && j + 1 < s_.size() && isAsciiPunctuation(s_[j + 1]))
                    ++j;
                destination += s_[j++];
            }
            if (j >= s_.size())
                return std::nullopt;
            ++j;
        } else {
            int depth = 0;
            while (j < s_.size() && !isSpace(s_[j]) && s_[j].unicode() >= 0x20) {
                if (s_[j] == u'\\' && j + 1 < s_.size() && isAsciiPunctuation(s_[j + 1])) {
                    destination += s_[j + 1];
                    j += 2;
                    continue;
                }
                if (s_[j] == u'(')
                    ++depth;
                if (s_[j] == u')') {
                    if (depth == 0)
                        break;
                    --depth;
                }
                destination += s_[j++];
            }
            if (depth != 0)
                return std::nullopt;
        }
        const qsizetype afterDestination = j;
        j = skipSpaces(j);
        if (j < s_.size() && j > afterDestination && (s_[j] == u'"' || s_[j] == u'\'' || s_[j] == u'(')) {
            const QChar close = s_[j] == u'(' ? QChar(u')') : s_[j];
            ++j;
            while (j < s_.size() && s_[j] != close) {
                if (s_[j] == u'\\' && j + 1 < s_.size())
                    ++j;
                ++j;
            }
            if (j >= s_.size())
                return std::nullopt;
            j = skipSpaces(j + 1);
        }
        if (j >= s_.size() || s_[j] != u')')
            return std::nullopt;
        return std::make_pair(destination, j + 1);
    }

    qsizetype skipSpaces(qsizetype j) const
    {
        while (j < s_.size() && (s_[j] == u' ' || s_[j] == u'\t' || s_[j] == u'\n'))
            ++j;
        return j;
    }

    qsizetype closeBracket(qsizetype i)
    {
        if (brackets_.empty()) {
            buffer_ += u']';
            return i + 1;
        }
        const Bracket opener = brackets_.back();
        brackets_.pop_back();
        const auto link = opener.active ? inlineLink(i + 1) : std::nullopt;
        if (!link) {
            buffer_ += u']';
            return i + 1;
        }
        flush();
        const qsizetype end = link->second;
        if (opener.image) {
            // An image loads nothing here: the whole reference stays as it was typed.
            pieces_.erase(opener.node, pieces_.end());
            pieces_.push_back(
                { Piece::Kind::text, s_.mid(opener.sourceStart, end - opener.sourceStart).toString(), {} });
            delimiters_.resize(opener.delimiterBottom);
            return end;
        }
        processEmphasis(opener.delimiterBottom);
        delimiters_.resize(opener.delimiterBottom);
        const QUrl url(link->first, QUrl::StrictMode);
        *opener.node = { Piece::Kind::open, QStringLiteral("a"),
            isOpenable(url) ? url.toString(QUrl::FullyEncoded) : QString() };
        pieces_.push_back({ Piece::Kind::close, QStringLiteral("a"), {} });
        // No links inside links.
        for (Bracket& b : brackets_) {
            if (!b.image)
                b.active = false;
        }
        return end;
    }

    qsizetype autolink(qsizetype i)
    {
        qsizetype j = i + 1;
        while (j < s_.size() && (s_[j].isLetterOrNumber() || s_[j] == u'+' || s_[j] == u'.' || s_[j] == u'-')
            && s_[j].unicode() < 128)
            ++j;
        const qsizetype scheme = j - i - 1;
        if (scheme < 2 || scheme > 32 || !s_[i + 1].isLetter() || j >= s_.size() || s_[j] != u':') {
            buffer_ += u'<';
            return i + 1;
        }
        while (j < s_.size() && s_[j] != u'>' && s_[j] != u'<' && !isSpace(s_[j]) && s_[j].unicode() >= 0x20)
            ++j;
        if (j >= s_.size() || s_[j] != u'>') {
            buffer_ += u'<';
            return i + 1;
        }
        const QString address = s_.mid(i + 1, j - i - 1).toString();
        const QUrl url(address, QUrl::StrictMode);
        flush();
        pieces_.push_back({ Piece::Kind::open, QStringLiteral("a"),
            isOpenable(url) ? url.toString(QUrl::FullyEncoded) : QString() });
        pieces_.push_back({ Piece::Kind::text, address, {} });
        pieces_.push_back({ Piece::Kind::close, QStringLiteral("a"), {} });
        return j + 1;
    }

    // The delimiter-run matching of CommonMark over delimiters from index bottom on.
    void processEmphasis(std::size_t bottom)
    {
        // Where the search for an opener may stop, per closer character, length mod 3 and can-open.
        QHash<int, std::size_t> openersBottom;
        const auto key = [](const Delimiter& d) {
            return d.ch.unicode() * 8 + (d.original % 3) * 2 + (d.canOpen ? 1 : 0);
        };
        for (std::size_t current = bottom; current < delimiters_.size();) {
            Delimiter& closer = delimiters_[current];
            if (closer.removed || !closer.canClose || closer.count == 0) {
                ++current;
                continue;
            }
            const std::size_t floor = std::max(bottom, openersBottom.value(key(closer), bottom));
            std::optional<std::size_t> found;
            for (std::size_t j = current; j-- > floor;) {
                const Delimiter& o = delimiters_[j];
                if (o.removed || o.ch != closer.ch || !o.canOpen || o.count == 0)
                    continue;
                if (closer.ch == u'~') {
                    if (o.count != closer.count)
                        continue;
                } else if ((o.canClose || closer.canOpen) && (o.original + closer.original) % 3 == 0
                    && !(o.original % 3 == 0 && closer.original % 3 == 0)) {
                    continue;
                }
                found = j;
                break;
            }
            if (!found) {
                openersBottom.insert(key(closer), current);
                if (!closer.canOpen)
                    closer.removed = true;
                ++current;
                continue;
            }
            Delimiter& opener = delimiters_[*found];
            const int use
                = closer.ch == u'~' ? closer.count : (opener.count >= 2 && closer.count >= 2 ? 2 : 1);
            const QString tag = closer.ch == u'~' ? QStringLiteral("s")
                                                  : (use == 2 ? QStringLiteral("b") : QStringLiteral("i"));
            opener.count -= use;
            closer.count -= use;
            opener.node->text.chop(use);
            closer.node->text.remove(0, use);
            pieces_.insert(std::next(opener.node), { Piece::Kind::open, tag, {} });
            pieces_.insert(closer.node, { Piece::Kind::close, tag, {} });
            for (std::size_t j = *found + 1; j < current; ++j)
                delimiters_[j].removed = true;
            if (opener.count == 0)
                opener.removed = true;
            if (closer.count == 0) {
                closer.removed = true;
                ++current;
            }
        }
    }

    QStringView s_;
    QString buffer_;
    Pieces pieces_;
    std::vector<Delimiter> delimiters_;
    std::vector<Bracket> brackets_;
};

// Fixed: the rich-text parser would take the application palette's link colour, dark on a light desktop.
QColor linkColor()
{
    return QColor(120, 180, 255);
}

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace

bool isOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QString toHtml(QStringView text)
{
    const Pieces pieces = Parser(text).run();
    const QString codeFamily = OverlayTheme::codeFont().family().toHtmlEscaped();
    QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    // An "a" without an address (a link a click may not open) draws its text only.
    std::vector<bool> anchors;
    for (const Piece& piece : pieces) {
        switch (piece.kind) {
        case Piece::Kind::text:
            html += escaped(piece.text);
            break;
        case Piece::Kind::code:
            html += QStringLiteral("<span style=\"font-family:'%1'; background-color:rgba(0,0,0,90)\">")
                        .arg(codeFamily);
            html += escaped(piece.text);
            html += QStringLiteral("</span>");
            break;
        case Piece::Kind::open:
            if (piece.text == QLatin1String("a")) {
                anchors.push_back(!piece.href.isEmpty());
                if (anchors.back())
                    html += QStringLiteral("<a href=\"%1\" style=\"color:%2\">")
                                .arg(escaped(piece.href), linkColor().name());
            } else {
                html += QLatin1Char('<') + piece.text + QLatin1Char('>');
            }
            break;
        case Piece::Kind::close:
            if (piece.text == QLatin1String("a")) {
                if (!anchors.empty() && anchors.back())
                    html += QStringLiteral("</a>");
                if (!anchors.empty())
                    anchors.pop_back();
            } else {
                html += QStringLiteral("</") + piece.text + QLatin1Char('>');
            }
            break;
        }
    }
    html += QStringLiteral("</span>");
    return html;
}

QString cachedHtml(const QString& text)
{
    // Main thread only, like the views that call it. Bounded: a long session streams many texts.
    static QHash<QString, QString> cache;
    if (const auto it = cache.constFind(text); it != cache.constEnd())
        return *it;
    if (cache.size() >= 2048)
        cache.clear();
    return *cache.insert(text, toHtml(text));
}

} // namespace InlineMarkdown

// MARK: the wrapping label

WrappedLabel::WrappedLabel(QWidget* parent)
    : QLabel(parent)
{
    installCopyMenu(this);
}

WrappedLabel::Setting WrappedLabel::current() const
{
    return { text(), font(), contentsMargins(), margin(), indent(), alignment(), textFormat(), wordWrap() };
}

int WrappedLabel::heightForWidth(int width) const
{
    Setting now = current();
    if (now != measured_) {
        measured_ = std::move(now);
        heights_.clear();
    }
    for (qsizetype i = heights_.size() - 1; i >= 0; --i) {
        if (heights_[i].first == width)
            return heights_[i].second;
    }
    const int height = QLabel::heightForWidth(width);
    if (heights_.size() >= remembered)
        heights_.removeFirst();
    heights_.append({ width, height });
    return height;
}

// A wrapping label's own hints lay its text out at an ideal width and at the narrowest, both again after
// every change of text, which is every token for the block that streams. The feed gives each row its
// width and asks heightForWidth, so the hints only need to be cheap and plausible.
QSize WrappedLabel::sizeHint() const
{
    if (!wordWrap())
        return QLabel::sizeHint();
    const int width = this->width() > 0 ? this->width() : QFontMetrics(font()).averageCharWidth() * 40;
    return { width, heightForWidth(width) };
}

QSize WrappedLabel::minimumSizeHint() const
{
    if (!wordWrap())
        return QLabel::minimumSizeHint();
    if (minimum_.isValid() && minimumMargin_ == margin())
        return minimum_;
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    const int frame = 2 * margin();
    minimumMargin_ = margin();
    minimum_ = { metrics.averageCharWidth() * 4 + m.left() + m.right() + frame,
        metrics.lineSpacing() + m.top() + m.bottom() + frame };
    return minimum_;
}

bool WrappedLabel::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
        // A change of height alone wraps the text as before, yet QLabel would lay the whole text out again
        // at the next paint: for the paragraph that streams, at every line it gains.
        if (const auto* resize = static_cast<QResizeEvent*>(event);
            resize->oldSize().width() == resize->size().width())
            return QFrame::event(event);
        break;
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::ScreenChangeInternal:
        heights_.clear();
        minimum_ = QSize();
        break;
    default:
        break;
    }
    return QLabel::event(event);
}

// MARK: the card

namespace {

constexpr int cardInset = 8;
constexpr int cardSpacing = 6;
constexpr qreal cardRadius = 10;
constexpr qreal codeRadius = 10;

using ViewStyle::setTextColor;

QLabel* plainLabel(const QFont& font, const QColor& color, bool wrap, QWidget* parent = nullptr)
{
    QLabel* label = wrap ? new WrappedLabel(parent) : new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    installCopyMenu(label);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextColor(label, color);
    return label;
}

// Code lines never wrap: the block scrolls sideways, without scroll bars, on a dark rounded fill.
class CodeBlockView : public QWidget {
public:
    explicit CodeBlockView(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("answer-code-block"));
        label_ = plainLabel(OverlayTheme::codeFont(), OverlayTheme::textPrimary, false);
        label_->setContentsMargins(cardInset, cardInset, cardInset, cardInset);
        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setWidgetResizable(true);
        scroll_->setWidget(label_);
        scroll_->viewport()->setAutoFillBackground(false);
        label_->setAutoFillBackground(false);
        scroll_->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QLabel* label() const { return label_; }
    QScrollArea* scrollArea() const { return scroll_; }

    void setCode(const QString& code)
    {
        label_->setText(code);
        scroll_->setFixedHeight(label_->sizeHint().height());
        updateGeometry();
    }

    QSize sizeHint() const override { return QSize(0, label_->sizeHint().height()); }
    QSize minimumSizeHint() const override { return QSize(0, label_->sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), codeRadius, codeRadius);
        BandedFill::paint(painter, rect(), codeRadius, OverlayTheme::codeBlock, event->region(),
            [&] { painter.fillPath(path, OverlayTheme::codeBlock); });
    }

private:
    QLabel* label_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

} // namespace

void AnswerCard::openInBrowser(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

AnswerCard::AnswerCard(const AnswerEntry& entry, QWidget* parent)
    : QWidget(parent)
    , opener_(&AnswerCard::openInBrowser)
{
    setObjectName(QStringLiteral("answer-card"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(cardInset, cardInset, cardInset, cardInset);
    layout_->setSpacing(cardSpacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* icon = new QLabel(this);
    icon->setPixmap(ViewStyle::symbolPixmap(
        QStringLiteral("sparkles"), 10, OverlayTheme::textSecondary, devicePixelRatioF()));
    icon->setFixedSize(10, 10);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    QFont caption = OverlayTheme::captionFont();
    caption.setWeight(QFont::DemiBold);
    auto* title = plainLabel(caption, OverlayTheme::textSecondary, false, this);
    title->setText(Localizer::string(QStringLiteral("Answer")));
    title->setTextInteractionFlags(Qt::NoTextInteraction);
    header->addWidget(title, 0, Qt::AlignVCenter);
    spinner_ = new ActivitySpinner(12, OverlayTheme::textSecondary, this);
    spinner_->setObjectName(QStringLiteral("answer-spinner"));
    header->addWidget(spinner_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    layout_->addLayout(header);

    // The blocks are stacked with their heights remembered, not by a box layout: a streamed token then
    // measures the block that grew, and a height that did not change goes no further up.
    body_ = new FeedBlock(cardSpacing, this);
    body_->setObjectName(QStringLiteral("answer-card-body"));
    layout_->addWidget(body_);

    dots_ = new TypingDots(this);
    layout_->addWidget(dots_, 0, Qt::AlignLeft);
    emptyLabel_ = plainLabel(OverlayTheme::answerFont(), OverlayTheme::textSecondary, true, this);
    layout_->addWidget(emptyLabel_);
    errorLabel_ = plainLabel(OverlayTheme::captionFont(), ViewStyle::red(), true, this);
    errorLabel_->setObjectName(QStringLiteral("answer-error"));
    layout_->addWidget(errorLabel_);
    truncatedLabel_ = plainLabel(OverlayTheme::captionFont(), ViewStyle::orange(), true, this);
    truncatedLabel_->setText(Localizer::string(QStringLiteral("The answer may have been truncated.")));
    layout_->addWidget(truncatedLabel_);

    apply(entry, true);
}

AnswerCard::~AnswerCard() = default;

void AnswerCard::setLinkOpener(LinkOpener opener)
{
    opener_ = std::move(opener);
}

void AnswerCard::setEntry(const AnswerEntry& entry)
{
    if (entry != entry_)
        apply(entry, false);
}

void AnswerCard::apply(const AnswerEntry& entry, bool first)
{
    const bool textChanged = first || entry.text != entry_.text;
    entry_ = entry;
    if (textChanged)
        syncBlocks(entry.text.isEmpty() ? QList<AnswerBlock>() : AnswerFormatter::blocks(entry.text));

    const bool streaming = entry.state.kind == AnswerEntry::State::Kind::streaming;
    spinner_->setVisible(streaming);

    const bool empty = entry.text.isEmpty();
    dots_->setVisible(empty && streaming);
    if (empty && streaming) {
        const QString label = entry.status.isEmpty()
            ? Localizer::string(QStringLiteral("Generating the answer"))
            : entry.status;
        dots_->setAccessibleName(label);
    }
    QString emptyText;
    if (empty && entry.state.kind == AnswerEntry::State::Kind::stopped)
        emptyText = Localizer::string(QStringLiteral("Stopped"));
    else if (empty && entry.state.kind == AnswerEntry::State::Kind::done)
        emptyText = Localizer::string(QStringLiteral("Empty answer"));
    if (emptyLabel_->text() != emptyText)
        emptyLabel_->setText(emptyText);
    emptyLabel_->setVisible(!emptyText.isEmpty());

    const bool failed = entry.state.isError();
    if (failed && errorLabel_->text() != entry.state.message)
        errorLabel_->setText(entry.state.message);
    errorLabel_->setVisible(failed);
    truncatedLabel_->setVisible(entry.truncated);
}

QList<QWidget*> AnswerCard::blockViews() const
{
    QList<QWidget*> views;
    for (const auto& b : blocks_)
        views << b.view;
    return views;
}

QLabel* AnswerCard::blockLabel(qsizetype i) const
{
    return i >= 0 && i < qsizetype(blocks_.size()) ? blocks_[std::size_t(i)].label : nullptr;
}

QWidget* AnswerCard::spinner() const
{
    return spinner_;
}

void AnswerCard::syncBlocks(const QList<AnswerBlock>& blocks)
{
    const std::size_t count = std::size_t(blocks.size());
    for (std::size_t i = 0; i < count; ++i) {
        const AnswerBlock& block = blocks[qsizetype(i)];
        if (i < blocks_.size()) {
            BlockView& current = blocks_[i];
            if (current.block == block)
                continue;
            if (current.block.kind == block.kind) {
                setBlockText(current, block.text);
                current.block = block;
                continue;
            }
            BlockView replacement = makeBlock(block);
            body_->insert(qsizetype(i), replacement.view);
            delete current.view;
            current = replacement;
        } else {
            blocks_.push_back(makeBlock(block));
            body_->insert(body_->count(), blocks_.back().view);
        }
    }
    while (blocks_.size() > count) {
        delete blocks_.back().view;
        blocks_.pop_back();
    }
    // Hidden when empty, so that the card's layout leaves no spacing for it.
    body_->setVisible(count > 0);
    // Measured now, so that the card's own layout, activated by the feed right after, sees the new height.
    body_->refit();
}

QLabel* AnswerCard::makeInlineLabel()
{
    auto* label = new WrappedLabel;
    label->setTextFormat(Qt::RichText);
    label->setFont(OverlayTheme::answerFont());
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    setTextColor(label, OverlayTheme::textPrimary);
    connect(label, &QLabel::linkActivated, this, &AnswerCard::linkActivated);
    return label;
}

AnswerCard::BlockView AnswerCard::makeBlock(const AnswerBlock& block)
{
    BlockView view;
    view.block = block;
    switch (block.kind) {
    case AnswerBlock::Kind::heading: {
        auto* label = plainLabel(OverlayTheme::headingFont(), OverlayTheme::textPrimary, true);
        label->setContentsMargins(0, 4, 0, 0);
        view.view = view.label = label;
        break;
    }
    case AnswerBlock::Kind::paragraph:
        view.view = view.label = makeInlineLabel();
        break;
    case AnswerBlock::Kind::bullet: {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(6, 0, 0, 0);
        layout->setSpacing(6);
        auto* mark = plainLabel(OverlayTheme::answerFont(), OverlayTheme::textPrimary, false);
        mark->setText(QStringLiteral("•"));
        mark->setTextInteractionFlags(Qt::NoTextInteraction);
        layout->addWidget(mark, 0, Qt::AlignTop);
        view.label = makeInlineLabel();
        layout->addWidget(view.label, 1);
        view.view = row;
        break;
    }
    case AnswerBlock::Kind::code: {
        auto* code = new CodeBlockView;
        view.view = code;
        view.label = code->label();
        break;
    }
    }
    view.view->setParent(this);
    setBlockText(view, block.text);
    return view;
}

void AnswerCard::setBlockText(BlockView& view, const QString& text)
{
    switch (view.block.kind) {
    case AnswerBlock::Kind::heading:
        view.label->setText(text);
        break;
    case AnswerBlock::Kind::paragraph:
    case AnswerBlock::Kind::bullet:
        view.label->setText(InlineMarkdown::cachedHtml(text));
        break;
    case AnswerBlock::Kind::code:
        static_cast<CodeBlockView*>(view.view)->setCode(text);
        break;
    }
}

void AnswerCard::linkActivated(const QString& href)
{
    const QUrl url(href, QUrl::StrictMode);
    if (!InlineMarkdown::isOpenable(url) || !opener_)
        return;
    opener_(url);
}

void AnswerCard::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = OverlayTheme::section;
    fill.setAlphaF(0.6f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cardRadius, cardRadius);
    BandedFill::paint(
        painter, rect(), cardRadius, fill, event->region(), [&] { painter.fillPath(path, fill); });
}

} // namespace tessary

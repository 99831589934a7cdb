// The answer stream's reply bytes, cut into reads at points the input chooses, through the line splitter,
// the event framing and the stream parser of either dialect. Whatever the cuts, the answer read is the
// one the same bytes give in a single read, and the framing gives what its plain statement gives.
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "LLM/SSEAssembler.h"
#include "LLM/StreamParser.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <vector>

using namespace tessary;

namespace {

// What the reader made of one reply.
struct Answer {
    QStringList tokens;
    std::optional<QString> finishReason;
    bool truncated = true; // no finish reason seen
    bool ended = false; // a final payload ended the answer before the bytes did
    std::optional<QString> error;

    bool operator==(const Answer&) const = default;
};

// The framing as plainly stated: the collected lines joined and trimmed after every line, decoded whenever
// they look like an object. The framer keeps its looks up line by line instead; both must agree.
class PlainFramer {
public:
    std::optional<SSEPayload> line(const QString& line)
    {
        if (line.isEmpty())
            return end();
        if (!line.startsWith(QLatin1String("data:")))
            return std::nullopt;
        qsizetype from = 5;
        if (from < line.size() && line.at(from) == u' ')
            ++from;
        lines_.append(line.mid(from));
        const QString sofar = lines_.join(u'\n').trimmed();
        if (sofar == QLatin1String("[DONE]")) {
            lines_.clear();
            return SSEPayload { sofar, std::nullopt };
        }
        if (sofar.startsWith(u'{') && sofar.endsWith(u'}')) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(sofar.toUtf8(), &error);
            if (error.error == QJsonParseError::NoError && doc.isObject()) {
                lines_.clear();
                return SSEPayload { sofar, doc.object() };
            }
        }
        return std::nullopt;
    }

    std::optional<SSEPayload> end()
    {
        const QString payload = lines_.join(u'\n').trimmed();
        lines_.clear();
        if (payload.isEmpty())
            return std::nullopt;
        return SSEPayload { payload, std::nullopt };
    }

private:
    QStringList lines_;
};

bool same(const std::optional<SSEPayload>& a, const std::optional<SSEPayload>& b)
{
    if (!a || !b)
        return !a && !b;
    return a->text == b->text && a->object == b->object;
}

// Reads the way the client does: a line at a time into the framer, each payload into the parser, the
// answer over at an error, at "[DONE]", at a done of the responses dialect or at the end of the bytes.
class Reader {
public:
    // `crossCheck`: also parse every decoded object from its text (once per input is enough).
    Reader(LLMAPIKind api, bool crossCheck)
        : api_(api)
        , crossCheck_(crossCheck)
    {
    }

    void read(QByteArrayView bytes)
    {
        if (over_)
            return;
        const auto onLine = [this](QByteArrayView line) { return this->line(line); };
        if (!splitter_.feed(bytes, onLine))
            over_ = true;
    }

    Answer finish()
    {
        if (!over_) {
            if (const auto last = splitter_.finish())
                over_ = !line(*last);
        }
        if (!over_) {
            const auto payload = framer_.end();
            if (crossCheck_)
                TESSARY_FUZZ_CHECK(
                    same(payload, plain_.end()), "the framer and its plain statement disagree at the end");
            if (payload)
                act(*payload, true);
        }
        return answer_;
    }

private:
    bool line(QByteArrayView bytes)
    {
        const QString text = QString::fromUtf8(bytes);
        auto payload = framer_.line(text);
        if (crossCheck_)
            TESSARY_FUZZ_CHECK(
                same(payload, plain_.line(text)), "the framer and its plain statement disagree");
        if (payload)
            return act(*payload, false);
        return true;
    }

    bool act(const SSEPayload& payload, bool atEnd)
    {
        std::optional<QString> chunkFinishReason;
        const StreamUpdate update = payload.object
            ? StreamParser::parseObject(*payload.object, api_, &chunkFinishReason)
            : StreamParser::parse(payload.text, api_);
        if (payload.object && crossCheck_) {
            // The framing's decoded object and the payload's text are read alike.
            TESSARY_FUZZ_CHECK(
                StreamParser::parse(payload.text, api_) == StreamParser::parseObject(*payload.object, api_),
                "the decoded object and its text parse differently");
        }
        if (const auto* token = update.asToken()) {
            TESSARY_FUZZ_CHECK(!token->text.isEmpty(), "an empty token");
            answer_.tokens.append(token->text);
            if (chunkFinishReason) {
                answer_.finishReason = chunkFinishReason;
                answer_.truncated = false;
            }
            return true;
        }
        if (const auto* done = update.asDone()) {
            if (done->finishReason)
                answer_.finishReason = done->finishReason;
            answer_.truncated = false;
            if (atEnd || payload.text == QLatin1String("[DONE]") || api_ == LLMAPIKind::responses) {
                answer_.ended = true;
                return false;
            }
            return true;
        }
        if (const auto* error = update.asError()) {
            answer_.error = error->message;
            return false;
        }
        return true;
    }

    LLMAPIKind api_;
    bool crossCheck_;
    SSELineSplitter splitter_;
    SSEFramer framer_;
    PlainFramer plain_;
    Answer answer_;
    bool over_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput input(data, size);
    const uint8_t head = input.byte();
    const LLMAPIKind api = (head & 1) ? LLMAPIKind::responses : LLMAPIKind::chatCompletions;
    const int cutCount = (head >> 1) & 15;
    std::vector<uint16_t> cuts;
    for (int i = 0; i < cutCount; ++i)
        cuts.push_back(input.u16());
    const QByteArray reply = input.rest();

    Reader whole(api, true);
    whole.read(reply);
    const Answer expected = whole.finish();

    std::vector<qsizetype> points;
    for (const uint16_t cut : cuts)
        points.push_back(reply.isEmpty() ? 0 : qsizetype(cut) % (reply.size() + 1));
    std::sort(points.begin(), points.end());
    Reader pieces(api, false);
    qsizetype from = 0;
    for (const qsizetype point : points) {
        pieces.read(
            QByteArrayView(reply).sliced(from, point - from)); // empty reads too, as a socket gives them
        from = point;
    }
    pieces.read(QByteArrayView(reply).sliced(from));
    const Answer got = pieces.finish();

    TESSARY_FUZZ_CHECK(got == expected, "the reads' cuts changed the answer");
    return 0;
}

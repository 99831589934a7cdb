/*
 * Holds the English and Russian word tables behind the rules and the tests that match them against
 * a token list. Tables of single words become hash sets; tables of phrases become lists of token
 * lists, so matching works on whole tokens and not on substrings. The startsWith tests look for
 * cues at the front of the list, the others for signs that a sentence is no question or a weak
 * one. Comparison is exact, so callers must supply tokens in the form the tables use: lower case,
 * with a straight apostrophe. An empty token list gives false in each of the tests.
 */
#include "QuestionDetection/Lexicon.h"

#include <cstddef>

namespace tessary::Lexicon {

namespace {

// whWords (54)
constexpr const char16_t* whWordsTable[] = {
    u"что", u"чего", u"чему", u"чем", u"кто", u"кого", u"кому", u"кем", u"ком", u"как", u"какой", u"какая",
    u"какое", u"какие", u"каких", u"каким", u"какими", u"какую", u"какого", u"какому", u"который", u"которая",
    u"которое", u"которые", u"почему", u"зачем", u"где", u"куда", u"откуда", u"когда", u"сколько",
    u"скольких", u"чей", u"чья", u"чье", u"чьи", u"отчего", u"насколько", u"разве", u"неужели", u"what",
    u"what's", u"whats", u"why", u"how", u"how's", u"when", u"where", u"where's", u"which", u"who", u"who's",
    u"whom", u"whose",
};
// prepositions (30)
constexpr const char16_t* prepositionsTable[] = {
    u"в", u"во", u"на", u"о", u"об", u"обо", u"для", u"из", u"с", u"со", u"к", u"у", u"от", u"по", u"за",
    u"про", u"при", u"без", u"над", u"под", u"in", u"on", u"at", u"for", u"from", u"with", u"about", u"of",
    u"to", u"by",
};
// auxWords (34)
constexpr const char16_t* auxWordsTable[] = {
    u"do", u"does", u"did", u"is", u"are", u"was", u"were", u"am", u"can", u"could", u"would", u"will",
    u"should", u"shall", u"have", u"has", u"had", u"may", u"might", u"must", u"isn't", u"aren't", u"don't",
    u"doesn't", u"didn't", u"wasn't", u"weren't", u"won't", u"wouldn't", u"couldn't", u"shouldn't",
    u"haven't", u"hasn't", u"hadn't",
};
// ruImperatives (52)
constexpr const char16_t* ruImperativesTable[] = {
    u"расскажи", u"расскажите", u"объясни", u"объясните", u"опиши", u"опишите", u"приведи", u"приведите",
    u"назови", u"назовите", u"перечисли", u"перечислите", u"поясни", u"поясните", u"сравни", u"сравните",
    u"покажи", u"покажите", u"скажи", u"скажите", u"определи", u"определите", u"напиши", u"напишите", u"реши",
    u"решите", u"разбери", u"разберите", u"обоснуй", u"обоснуйте", u"докажи", u"докажите", u"раскрой",
    u"раскройте", u"сформулируй", u"сформулируйте", u"продемонстрируй", u"продемонстрируйте",
    u"прокомментируй", u"прокомментируйте", u"поделись", u"поделитесь", u"ответь", u"ответьте", u"уточни",
    u"уточните", u"реализуй", u"реализуйте", u"спроектируй", u"спроектируйте", u"оцени", u"оцените",
};
// enImperatives (20)
constexpr const char16_t* enImperativesTable[] = {
    u"tell", u"explain", u"describe", u"list", u"name", u"define", u"compare", u"outline", u"discuss",
    u"elaborate", u"summarize", u"summarise", u"clarify", u"demonstrate", u"justify", u"solve", u"implement",
    u"write", u"walk", u"design",
};
// taskImperatives (53)
constexpr const char16_t* taskImperativesTable[] = {
    u"code", u"build", u"create", u"find", u"reverse", u"sort", u"optimize", u"optimise", u"debug",
    u"refactor", u"fix", u"calculate", u"compute", u"parse", u"convert", u"determine", u"traverse", u"merge",
    u"validate", u"return", u"rewrite", u"extend", u"complete", u"найди", u"найдите", u"создай", u"создайте",
    u"оптимизируй", u"оптимизируйте", u"отладь", u"отладьте", u"отрефактори", u"отрефакторьте", u"посчитай",
    u"посчитайте", u"вычисли", u"вычислите", u"запрограммируй", u"запрограммируйте", u"перепиши",
    u"перепишите", u"исправь", u"исправьте", u"разверни", u"разверните", u"отсортируй", u"отсортируйте",
    u"проверь", u"проверьте", u"допиши", u"допишите", u"сделай", u"сделайте",
};
// smallTalkTails (34)
constexpr const char16_t* smallTalkTailsTable[] = {
    u"today", u"tonight", u"doing", u"going", u"feeling", u"both", u"guys", u"everyone", u"there", u"this",
    u"morning", u"evening", u"day", u"so", u"far", u"too", u"сегодня", u"вообще", u"там", u"у", u"вас",
    u"тебя", u"сам", u"ваши", u"твои", u"дела", u"сейчас", u"в", u"целом", u"поживаете", u"поживаешь",
    u"себя", u"чувствуешь", u"чувствуете",
};
// acknowledgements (35)
constexpr const char16_t* acknowledgementsTable[] = {
    u"да", u"нет", u"ага", u"угу", u"понятно", u"ясно", u"хорошо", u"ладно", u"ок", u"окей", u"отлично",
    u"спасибо", u"понял", u"поняла", u"yes", u"no", u"yeah", u"yep", u"ok", u"okay", u"thanks", u"thank you",
    u"got it", u"i see", u"sure", u"right", u"alright", u"great", u"good", u"cool", u"nice", u"hello", u"hi",
    u"bye", u"sorry",
};
// requestPrefixes (37)
constexpr const char16_t* requestPrefixesTable[] = {
    u"можешь", u"можете", u"сможешь", u"сможете", u"мог бы", u"могла бы", u"могли бы", u"не мог бы",
    u"не могла бы", u"не могли бы", u"хотел бы узнать", u"хотела бы узнать", u"хотелось бы узнать",
    u"хотелось бы понять", u"хотел бы услышать", u"хотела бы услышать", u"интересно узнать",
    u"давай поговорим", u"давайте поговорим", u"давай обсудим", u"давайте обсудим", u"can you", u"could you",
    u"would you", u"will you", u"would you mind", u"do you mind", u"i'd like you to", u"i would like you to",
    u"i want you to", u"i'd like to hear", u"i'd like to know", u"i want to know", u"i would like to know",
    u"let's talk about", u"lets talk about", u"let's discuss",
};
// taskPrefixes (18)
constexpr const char16_t* taskPrefixesTable[] = {
    u"you need to", u"you should", u"you will need to", u"your task is to", u"the task is to",
    u"i need you to", u"i want you to", u"given", u"вам нужно", u"тебе нужно", u"нужно", u"надо",
    u"твоя задача", u"ваша задача", u"задача", u"дан массив", u"дана строка", u"дан список",
};
// smallTalkPhrases (41)
constexpr const char16_t* smallTalkPhrasesTable[] = {
    u"how are you", u"how are you doing", u"how do you do", u"how's it going", u"how is it going",
    u"hows it going", u"how's your day", u"how is your day", u"how was your day", u"how was your weekend",
    u"how is your weekend", u"how's your weekend", u"how has your day been", u"how's life", u"how is life",
    u"what's up", u"whats up", u"how are things", u"how's everything", u"how is everything",
    u"how's your morning", u"how was your morning", u"how you doing", u"how you been", u"как дела",
    u"как ваши дела", u"как твои дела", u"как поживаешь", u"как поживаете", u"как настроение", u"как жизнь",
    u"как самочувствие", u"как прошли выходные", u"как прошел день", u"как выходные", u"как день", u"как сам",
    u"как ты", u"как вы", u"как у вас дела", u"как у тебя дела",
};
// connectionChecks (18)
constexpr const char16_t* connectionChecksTable[] = {
    u"can you hear me", u"can you see me", u"can you see my screen", u"do you hear me", u"are you there",
    u"is this working", u"you hear me", u"слышно меня", u"меня слышно", u"вы меня слышите",
    u"ты меня слышишь", u"слышите меня", u"слышишь меня", u"видно экран", u"видите экран", u"видишь экран",
    u"вы здесь", u"вы там",
};
// reportedPrefixes (14)
constexpr const char16_t* reportedPrefixesTable[] = {
    u"i don't know", u"i do not know", u"i wonder", u"i'm not sure", u"i don't understand", u"i dont know",
    u"не знаю", u"не понимаю", u"не помню", u"не уверен", u"не уверена", u"i told you", u"я рассказал",
    u"я объяснил",
};

// N is taken from the array, so a table can grow without a count to maintain here. A word entered
// twice collapses into one entry.
template<std::size_t N>
QSet<QString> makeSet(const char16_t* const (&entries)[N])
{
    QSet<QString> set;
    set.reserve(static_cast<qsizetype>(N));
    for (const char16_t* e : entries)
        set.insert(QString::fromUtf16(e));
    return set;
}

// Splits at single spaces, so "can you hear me" becomes four tokens. A double space in a table
// entry would produce an empty token that has to be matched too. The list keeps the table order.
template<std::size_t N>
QList<QStringList> makePhrases(const char16_t* const (&entries)[N])
{
    QList<QStringList> list;
    list.reserve(static_cast<qsizetype>(N));
    for (const char16_t* e : entries)
        list.append(QString::fromUtf16(e).split(u' '));
    return list;
}

// The length test also protects the indexing below. An empty phrase would match every token list,
// so the phrase tables must not contain one.
bool beginsWith(const QStringList& tokens, const QStringList& phrase)
{
    if (tokens.size() < phrase.size())
        return false;
    for (qsizetype i = 0; i < phrase.size(); ++i) {
        if (tokens[i] != phrase[i])
            return false;
    }
    return true;
}

bool beginsWithAny(const QStringList& tokens, const QList<QStringList>& phrases)
{
    for (const QStringList& p : phrases) {
        if (beginsWith(tokens, p))
            return true;
    }
    return false;
}

// The verbs that need a particular second word, such as "give", are not included here, so they do
// not complete a task phrase in startsWithTask.
bool isAnyImperative(const QString& token)
{
    return taskImperatives().contains(token) || enImperatives().contains(token) || ruImperatives().contains(token);
}

} // namespace

// The set is built on the first call and lives until the program ends. C++ guarantees that
// concurrent first calls build a local static once, so the returned reference can be read from
// several threads. The other tables follow the same pattern.
const QSet<QString>& whWords()
{
    static const QSet<QString> s = makeSet(whWordsTable);
    return s;
}

// Used by startsWithWh to reach a question word that stands behind one or two prepositions, as in
// "in which".
const QSet<QString>& prepositions()
{
    static const QSet<QString> s = makeSet(prepositionsTable);
    return s;
}

// A weaker cue than the verbs below. A word added here also makes hasStartCue true for sentences
// that open with it, and the heuristic detector then no longer searches their later clauses.
const QSet<QString>& auxWords()
{
    static const QSet<QString> s = makeSet(auxWordsTable);
    return s;
}

// One of these as the first token is enough for startsWithImperative, whatever the length of the
// sentence.
const QSet<QString>& ruImperatives()
{
    static const QSet<QString> s = makeSet(ruImperativesTable);
    return s;
}

// Treated like the Russian list. A verb that is a request just with certain objects belongs in
// conditionalImperatives instead.
const QSet<QString>& enImperatives()
{
    static const QSet<QString> s = makeSet(enImperativesTable);
    return s;
}

// Weaker evidence than the two lists above: startsWithTask wants at least three tokens, so "sort
// this array" counts and "fix it" does not.
const QSet<QString>& taskImperatives()
{
    static const QSet<QString> s = makeSet(taskImperativesTable);
    return s;
}

// Words that may follow a small talk phrase without turning it into a real question. isSmallTalk
// allows up to three of them.
const QSet<QString>& smallTalkTails()
{
    static const QSet<QString> s = makeSet(smallTalkTailsTable);
    return s;
}

// Kept as whole strings, not token lists, because the heuristic detector joins the sentence's
// tokens with spaces before the lookup. That is how two-word entries such as "thank you" are
// found.
const QSet<QString>& acknowledgements()
{
    static const QSet<QString> s = makeSet(acknowledgementsTable);
    return s;
}

// Maps a verb to the second words that make it a request: "give me" counts, "give up" does not.
const QHash<QString, QSet<QString>>& conditionalImperatives()
{
    static const QHash<QString, QSet<QString>> map {
        { QStringLiteral("give"), { QStringLiteral("me"), QStringLiteral("us"), QStringLiteral("an"), QStringLiteral("a") } },
        { QStringLiteral("show"), { QStringLiteral("me"), QStringLiteral("us"), QStringLiteral("how") } },
        { QStringLiteral("talk"), { QStringLiteral("about"), QStringLiteral("me"), QStringLiteral("us") } },
        { QStringLiteral("share"),
          { QStringLiteral("your"), QStringLiteral("an"), QStringLiteral("a"), QStringLiteral("some") } },
        { QStringLiteral("take"), { QStringLiteral("me"), QStringLiteral("us") } },
    };
    return map;
}

// A prefix is enough by itself, with no verb required after it. Some are broad, and "can you" also
// opens connection checks, so those have to be capped after scoring. "i want you to" is a task
// prefix as well; being found here spares it the 0.7 factor for later clauses.
const QList<QStringList>& requestPrefixes()
{
    static const QList<QStringList> l = makePhrases(requestPrefixesTable);
    return l;
}

// Unlike the request prefixes, these count just when a verb from the imperative tables follows.
// startsWithTask tries them in table order.
const QList<QStringList>& taskPrefixes()
{
    static const QList<QStringList> l = makePhrases(taskPrefixesTable);
    return l;
}

// Some entries extend others, such as "how are you" and "how are you doing". Their order has no
// effect, because isSmallTalk goes on to the next phrase when one fails.
const QList<QStringList>& smallTalkPhrases()
{
    static const QList<QStringList> l = makePhrases(smallTalkPhrasesTable);
    return l;
}

// Searched for at any position in the sentence, so a short entry here reaches far; the heuristic
// detector caps a sentence containing one at 0.2.
const QList<QStringList>& connectionChecks()
{
    static const QList<QStringList> l = makePhrases(connectionChecksTable);
    return l;
}

// Matched at the start of the sentence. They matter to the heuristic detector when there is no
// question mark, where they cap the score at 0.3.
const QList<QStringList>& reportedPrefixes()
{
    static const QList<QStringList> l = makePhrases(reportedPrefixesTable);
    return l;
}

bool startsWithRequest(const QStringList& tokens)
{
    return beginsWithAny(tokens, requestPrefixes());
}

bool startsWithImperative(const QStringList& tokens)
{
    if (tokens.isEmpty())
        return false;
    const QString& first = tokens[0];
    if (ruImperatives().contains(first) || enImperatives().contains(first))
        return true;
    const auto& conditional = conditionalImperatives();
    const auto it = conditional.constFind(first);
    // The size test comes before the access to the second token, so a lone "give" yields false.
    return it != conditional.cend() && tokens.size() >= 2 && it->contains(tokens[1]);
}

// Recognises an exercise in two ways: a task verb in first place, or a task phrase together with a
// verb from the imperative tables. Where that verb may stand depends on the phrase.
bool startsWithTask(const QStringList& tokens)
{
    if (tokens.size() < 3)
        return false;
    if (taskImperatives().contains(tokens[0]))
        return true;
    for (const QStringList& p : taskPrefixes()) {
        if (!beginsWith(tokens, p))
            continue;
        const qsizetype restStart = p.size();
        // After "given" or a stated task the verb may come anywhere, and this phrase decides.
        if ((p.size() == 1 && p[0] == u"given") || p[0] == u"дан" || p[0] == u"дана" || p[0] == u"задача") {
            // With "given two strings compare them" the scan starts at "two" and finds "compare"
            // as the fourth token. If no verb turns up, the answer is false at once and later
            // phrases are not tried.
            for (qsizetype i = restStart; i < tokens.size(); ++i) {
                if (isAnyImperative(tokens[i]))
                    return true;
            }
            return false;
        }
        // For the remaining phrases the verb must come directly after: "you need to implement a
        // queue" has restStart 3, and token 3 is "implement". An adverb in between fails this
        // phrase, and the loop moves on.
        if (restStart < tokens.size() && isAnyImperative(tokens[restStart]))
            return true;
    }
    return false;
}

bool startsWithWh(const QStringList& tokens)
{
    if (tokens.isEmpty())
        return false;
    const QSet<QString>& wh = whWords();
    const QString& first = tokens[0];
    if (wh.contains(first)) {
        // These two words introduce a yes-or-no question, so alone they ask nothing.
        if (first == u"разве" || first == u"неужели")
            return tokens.size() > 1;
        return true;
    }
    const QSet<QString>& preps = prepositions();
    if (tokens.size() >= 2 && preps.contains(first) && wh.contains(tokens[1]))
        return true;
    // Two prepositions are the furthest this looks; the size test keeps the third token in range.
    return tokens.size() >= 3 && preps.contains(first) && preps.contains(tokens[1]) && wh.contains(tokens[2]);
}

// Tells the heuristic detector whether the sentence can be scored from its start. True stops the
// search for a better clause later on, so a cue added here changes which text is shown as the
// question.
bool hasStartCue(const QStringList& tokens)
{
    if (startsWithRequest(tokens) || startsWithImperative(tokens) || startsWithTask(tokens) || startsWithWh(tokens))
        return true;
    return !tokens.isEmpty() && auxWords().contains(tokens[0]);
}

// Detects openings such as "what a mess" or "how nice" from the first two tokens. The caller
// lowers their score to 0.1 when there is no question mark.
bool isExclamativeWh(const QStringList& tokens)
{
    if (tokens.size() < 2 || (tokens[0] != u"what" && tokens[0] != u"how"))
        return false;
    static const QSet<QString> second { QStringLiteral("a"),         QStringLiteral("an"),        QStringLiteral("great"),
                                        QStringLiteral("nice"),      QStringLiteral("wonderful"), QStringLiteral("beautiful"),
                                        QStringLiteral("amazing"),   QStringLiteral("pity"),      QStringLiteral("shame") };
    return second.contains(tokens[1]);
}

bool containsWh(const QStringList& tokens)
{
    const QSet<QString>& wh = whWords();
    // Starts at the second token because startsWithWh deals with the first. A sentence consisting
    // of just "why" therefore gives false.
    for (qsizetype i = 1; i < tokens.size(); ++i) {
        if (wh.contains(tokens[i]))
            return true;
    }
    return false;
}

bool containsSequence(const QStringList& tokens, const QStringList& run)
{
    // An empty run is refused here, whereas beginsWith would accept an empty phrase.
    if (run.isEmpty() || run.size() > tokens.size())
        return false;
    // Tries each position where the run still fits: five tokens and a run of three give the
    // offsets 0, 1 and 2. The inner loop ends at the first difference.
    for (qsizetype offset = 0; offset + run.size() <= tokens.size(); ++offset) {
        bool equal = true;
        for (qsizetype k = 0; k < run.size() && equal; ++k)
            equal = tokens[offset + k] == run[k];
        if (equal)
            return true;
    }
    return false;
}

// Looks at the whole sentence, so a greeting in front, as in "hello can you hear me", does not
// hide the check.
bool isConnectionCheck(const QStringList& tokens)
{
    for (const QStringList& p : connectionChecks()) {
        if (containsSequence(tokens, p))
            return true;
    }
    return false;
}

// Matches at the front alone: "i wonder why" is reported speech, but the same words after an
// opening clause are not.
bool isReportedSpeech(const QStringList& tokens)
{
    return beginsWithAny(tokens, reportedPrefixes());
}

// True for a small talk phrase alone or followed by at most three tail words. "how are you doing
// today" matches "how are you" with the tails "doing" and "today"; "how are you handling errors"
// fails on "handling" and remains a candidate question.
bool isSmallTalk(const QStringList& tokens)
{
    const QSet<QString>& tails = smallTalkTails();
    for (const QStringList& p : smallTalkPhrases()) {
        if (!beginsWith(tokens, p) || tokens.size() > p.size() + 3)
            continue;
        // Stays true when nothing follows the phrase, which makes an exact match count.
        bool allTails = true;
        for (qsizetype i = p.size(); i < tokens.size() && allTails; ++i)
            allTails = tails.contains(tokens[i]);
        if (allTails)
            return true;
    }
    return false;
}

} // namespace tessary::Lexicon

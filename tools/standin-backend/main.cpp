// The local stand-in for the backend, for tests and for runs on this machine.
#include "StandinBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTextStream>

#include <csignal>

namespace {

// Turns the command line and the STANDIN_ environment variables into one StandinOptions, starts a
// StandinBackend with it and runs the event loop. Numbers with a stated range are checked before
// the backend is built: a bad one ends the program with exit code 2, a failed listen with 1. The
// start-up lines are printed only once listening has worked, the address first, because a caller
// may read the port from it. The helper here keeps "option not given" (nullopt) apart from "given
// with an empty value", which parser.value() alone would both return as an empty string.
std::optional<QString> optionalValue(const QCommandLineParser& parser, const QString& name)
{
    if (!parser.isSet(name))
        return std::nullopt;
    return parser.value(name);
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before parser.process(app), which takes its arguments from the application
    // object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("standin-backend"));
    // A write to a connection that the peer has already closed raises SIGPIPE, whose default
    // action ends the process. Ignored, the write fails with an error instead and the other
    // connections go on.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    // This text is what --help prints. The variable names in it are repeated by hand where the
    // environment is read below, and the first output line is quoted from the code near the end,
    // so a change to either has to be made in both places.
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in backend on 127.0.0.1: e-mail one-time-code sign-in (codes are printed here), "
        "configuration,\n"
        "devices, interview sessions, and the model (llm/v1) and speech (stt/v1/listen) proxies. State is "
        "kept\n"
        "in memory. The first line of output is \"standin-backend listening on http://127.0.0.1:PORT/\".\n"
        "\n"
        "Environment (never printed):\n"
        "  STANDIN_LLM_BASE_URL   forward llm/v1 to this OpenAI-compatible server (…/v1); else a scripted "
        "answer\n"
        "  STANDIN_LLM_API_KEY    its key\n"
        "  STANDIN_LLM_MODEL      the model to ask for in place of the app's \"default\"\n"
        "  STANDIN_DEEPGRAM_API_KEY  relay stt/v1/listen to Deepgram; else a scripted interviewer\n"
        "  STANDIN_DEEPGRAM_URL   the Deepgram listen address (default wss://api.deepgram.com/v1/listen)\n"
        "  STANDIN_DIRECT_KEY     the key of the direct paths; else any non-empty key is taken\n"
        "Direct paths, as a user's own services serve them: GET v1/models and POST v1/chat/completions\n"
        "(\"Authorization: Bearer KEY\", OpenAI-compatible), GET v1/listen (\"Authorization: Token KEY\",\n"
        "Deepgram-shaped WebSocket). They answer as the proxies do, without an account.\n"
        "A server behind a proxy that cannot be reached or refuses the key gives the app 502, never 401.\n"
        "\n"
        "A local run: standin-backend --port 8787, then build the app with\n"
        "TESSARY_BACKEND_URL=http://127.0.0.1:8787/.\n"
        "\n"
        "Test switches (--admin): POST _admin/fail {path,status,body,headers,times,ms}, POST _admin/stall\n"
        "{path,ms,times}, POST _admin/expire {access,refresh}, POST _admin/end-session {session_id},\n"
        "POST _admin/config {turnstile_site_key,min_app_version,recommended_app_version,update_url},\n"
        "GET|DELETE _admin/requests, GET _admin/counts, GET _admin/otp?email=. Each needs the header\n"
        "X-Admin-Token with the random token printed at start (\"[standin] admin token: TOKEN\", the line\n"
        "after the address); others get 403. The request log keeps the newest requests, tokens in it as\n"
        "\"redacted:\" and 12 hex digits of their SHA-256, codes as \"redacted\"."));
    parser.addHelpOption();
    // The default is text like any other value and goes through the same parsing and range check
    // below.
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Port on 127.0.0.1 (0: any free one)."), QStringLiteral("port"), QStringLiteral("0"));
    // Without a value name this is a plain flag: only isSet() matters.
    const QCommandLineOption admin(
        QStringLiteral("admin"), QStringLiteral("Serve the test switches under _admin/."));
    const QCommandLineOption accessTTL(QStringLiteral("access-ttl"),
        QStringLiteral("Access token lifetime, seconds."), QStringLiteral("seconds"), QStringLiteral("900"));
    const QCommandLineOption refreshTTL(QStringLiteral("refresh-ttl"),
        QStringLiteral("Refresh token lifetime, seconds."), QStringLiteral("seconds"),
        QStringLiteral("2592000"));
    const QCommandLineOption heartbeat(QStringLiteral("heartbeat-interval"),
        QStringLiteral("Interview-session heartbeat period, seconds."), QStringLiteral("seconds"),
        QStringLiteral("15"));
    // This option and the next four have no default. Whether they were given at all is read with
    // isSet(), so adding a default here would not make them count as set.
    const QCommandLineOption siteKey(QStringLiteral("turnstile-site-key"),
        QStringLiteral("Ask for a captcha token with code requests; this key is sent in config."),
        QStringLiteral("key"));
    const QCommandLineOption minVersion(QStringLiteral("min-app-version"),
        QStringLiteral("Lowest app version served; older ones get HTTP 426."), QStringLiteral("version"));
    const QCommandLineOption recommended(QStringLiteral("recommended-app-version"),
        QStringLiteral("Version recommended in config."), QStringLiteral("version"));
    const QCommandLineOption updateURL(QStringLiteral("update-url"),
        QStringLiteral("Download address in config and 426 replies."), QStringLiteral("url"));
    const QCommandLineOption known(QStringLiteral("known-emails"),
        QStringLiteral("Comma-separated accounts; others are told to sign up on the website."),
        QStringLiteral("emails"));
    const QCommandLineOption wordPace(QStringLiteral("answer-word-ms"),
        QStringLiteral("Milliseconds between the words of a scripted answer (1 to 10000)."),
        QStringLiteral("ms"), QStringLiteral("30"));
    const QCommandLineOption scriptPause(QStringLiteral("script-pause-ms"),
        QStringLiteral("Silence between the scripted interviewer's lines, ms (0 to 600000)."),
        QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption scriptDelay(QStringLiteral("script-delay-ms"),
        QStringLiteral("Silence before the scripted interviewer's first line, ms (0 to 600000)."),
        QStringLiteral("ms"), QStringLiteral("1000"));
    parser.addOptions({ port, admin, accessTTL, refreshTTL, heartbeat, siteKey, minVersion, recommended,
        updateURL, known, wordPace, scriptPause, scriptDelay });
    // Handles --help and unknown options by itself: it prints its text and exits the process, so
    // the code below sees only a command line that parsed.
    parser.process(app);

    StandinOptions options;
    // Shared by the four numeric checks; each conversion overwrites it, so it has to be tested
    // before the next one.
    bool ok = false;
    // Parsed wider than a port so that the range can be checked before narrowing: 70000 converts
    // without error, and the cast to quint16 would turn it into 4464. Text such as "-1" or "abc"
    // fails in toUInt itself.
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue > 65535) {
        QTextStream(stderr) << "standin-backend: invalid --port\n";
        return 2;
    }
    options.port = static_cast<quint16>(portValue);
    const int pace = parser.value(wordPace).toInt(&ok);
    // Zero is refused here, while the two script pauses below accept it.
    if (!ok || pace < 1 || pace > 10000) {
        QTextStream(stderr) << "standin-backend: invalid --answer-word-ms\n";
        return 2;
    }
    options.answerWordMs = pace;
    const int pause = parser.value(scriptPause).toInt(&ok);
    if (!ok || pause < 0 || pause > 600000) {
        QTextStream(stderr) << "standin-backend: invalid --script-pause-ms\n";
        return 2;
    }
    options.scriptPauseMs = pause;
    const int delay = parser.value(scriptDelay).toInt(&ok);
    if (!ok || delay < 0 || delay > 600000) {
        QTextStream(stderr) << "standin-backend: invalid --script-delay-ms\n";
        return 2;
    }
    options.scriptDelayMs = delay;
    options.admin = parser.isSet(admin);
    if (options.admin) {
        // 32 random bytes from the system generator, written as 64 hex digits so that the token
        // can travel in a header and be copied from the terminal. The array starts uninitialised;
        // generate() fills it from begin to end. Without --admin no token is made.
        QByteArray secret(32, Qt::Uninitialized);
        QRandomGenerator::system()->generate(secret.begin(), secret.end());
        options.adminToken = secret.toHex();
    }
    options.accessTTL = parser.value(accessTTL).toLongLong();
    options.refreshTTL = parser.value(refreshTTL).toLongLong();
    options.heartbeatInterval = parser.value(heartbeat).toDouble();
    // These names must match the option names declared above. With an undeclared name, isSet()
    // warns and returns false, so a misspelling would read as "not given".
    options.turnstileSiteKey = optionalValue(parser, QStringLiteral("turnstile-site-key"));
    options.minAppVersion = optionalValue(parser, QStringLiteral("min-app-version"));
    options.recommendedAppVersion = optionalValue(parser, QStringLiteral("recommended-app-version"));
    options.updateURL = optionalValue(parser, QStringLiteral("update-url"));
    if (parser.isSet(known))
        for (const QString& e : parser.value(known).split(u',', Qt::SkipEmptyParts))
            options.knownEmails.append(e.trimmed().toLower());
    // Keys and server addresses come from the environment rather than from options, so they do not
    // appear in the process's argument list.
    options.llmBaseURL = QUrl(qEnvironmentVariable("STANDIN_LLM_BASE_URL"));
    options.llmKey = qgetenv("STANDIN_LLM_API_KEY");
    options.llmModel = qEnvironmentVariable("STANDIN_LLM_MODEL");
    options.deepgramKey = qgetenv("STANDIN_DEEPGRAM_API_KEY");
    options.directKey = qgetenv("STANDIN_DIRECT_KEY");
    // The default applies only when the variable is not set at all.
    options.deepgramURL = QUrl(
        qEnvironmentVariable("STANDIN_DEEPGRAM_URL", QStringLiteral("wss://api.deepgram.com/v1/listen")));
    // These two only choose the words of the status line below; they let it name the mode without
    // printing an address or a key.
    const bool forwarding = !options.llmBaseURL.isEmpty();
    const bool relaying = !options.deepgramKey.isEmpty();

    StandinBackend backend(options);
    // Reports the requested port on failure, since no other has been bound.
    if (!backend.listen()) {
        QTextStream(stderr) << "standin-backend: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    QTextStream out(stdout);
    // backend.port() and not options.port: with --port 0 the system picks the port, and this line
    // is how the caller learns it.
    out << "standin-backend listening on http://127.0.0.1:" << backend.port() << "/\n";
    // On standard output only, like the one-time codes: whoever started the stand-in reads it there.
    if (options.admin)
        out << "[standin] admin token: " << options.adminToken << "\n";
    // QTextStream holds text back until it is flushed. A script waiting on a pipe for the address,
    // and with --admin for the token, gets those lines from this flush.
    out.flush();
    // Qt::endl flushes as well, which matters because the next statement blocks in the event loop.
    out << "[standin] model proxy: " << (forwarding ? "forwarding" : "scripted")
        << ", speech proxy: " << (relaying ? "relaying to Deepgram" : "scripted") << Qt::endl;
    return app.exec();
}

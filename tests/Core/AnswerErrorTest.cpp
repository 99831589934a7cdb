/*
 * Pins down the value behaviour of answer errors and answer events: conversion between kinds and
 * their text names, hashing, equality and the accessors. The kind tests go through a table whose
 * raw string is both the expected text and the name of the generated test. The equality tests
 * start from one value and change one field at a time, so a failure points at the field that was
 * ignored.
 */
#include "Core/AnswerError.h"
#include "Core/AnswerEvent.h"
#include "Core/AnswerGenerator.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace tessary;

namespace {

using Kind = AnswerError::Kind;

struct KindCase {
    Kind kind;
    const char* raw;
};

class AnswerErrorKind : public testing::TestWithParam<KindCase> { };

TEST_P(AnswerErrorKind, RawValueIsTheCaseNameBothWays)
{
    EXPECT_EQ(rawValue(GetParam().kind), GetParam().raw);
    EXPECT_EQ(answerErrorKindFromRawValue(GetParam().raw), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerErrorKind,
                         testing::Values(KindCase { Kind::http, "http" }, KindCase { Kind::timeout, "timeout" },
                                         KindCase { Kind::network, "network" },
                                         KindCase { Kind::invalidResponse, "invalidResponse" },
                                         KindCase { Kind::emptyResponse, "emptyResponse" },
                                         KindCase { Kind::provider, "provider" }),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.raw); });

TEST(AnswerErrorKindFromRaw, OnlyAnExactNameMatches)
{
    // Each string is a near miss: wrong letter case, an added underscore, a leading space or
    // nothing at all. Lookup must neither trim nor fold case.
    for (const char* raw : { "HTTP", "Timeout", "emptyresponse", "invalid_response", " network", "" })
        EXPECT_EQ(answerErrorKindFromRawValue(raw), std::nullopt) << raw;
}

TEST(AnswerErrorKindHash, KeepsKindsApart)
{
    // http is listed twice, so seven entries must shrink to six. That takes a hash and an equality
    // that agree on the same kind.
    const QSet<Kind> kinds { Kind::http, Kind::timeout, Kind::network, Kind::invalidResponse, Kind::emptyResponse,
                             Kind::provider, Kind::http };
    EXPECT_EQ(kinds.size(), 6);
}

TEST(AnswerErrorValue, EqualityTakesKindStatusAndMessage)
{
    const AnswerError base(Kind::http, 500, "Server error");
    EXPECT_EQ(base, AnswerError(Kind::http, 500, "Server error"));
    EXPECT_NE(base, AnswerError(Kind::http, std::nullopt, "Server error")); // absent differs from present
    EXPECT_NE(base, AnswerError(Kind::http, 502, "Server error"));
    EXPECT_NE(base, AnswerError(Kind::provider, 500, "Server error"));
    EXPECT_NE(base, AnswerError(Kind::http, 500, "Server error."));
}

TEST(AnswerErrorValue, DescriptionIsTheMessage)
{
    // Non-ASCII text makes the check meaningful: what() returns bytes, and they give the message
    // back only if they are UTF-8.
    const AnswerError error(Kind::timeout, std::nullopt, QStringLiteral("Ответ не пришёл вовремя"));
    EXPECT_EQ(error.errorDescription(), error.message());
    EXPECT_EQ(QString::fromUtf8(error.what()), error.message());
}

TEST(AnswerEventValue, SameCaseWithEqualDataOnly)
{
    const AnswerError error(Kind::network, std::nullopt, "Offline");
    EXPECT_EQ(AnswerEvent::token("a"), AnswerEvent::token("a"));
    EXPECT_NE(AnswerEvent::token("a"), AnswerEvent::token("b"));
    EXPECT_NE(AnswerEvent::done(std::nullopt, false), AnswerEvent::done(std::nullopt, true));
    EXPECT_NE(AnswerEvent::done(std::nullopt, false), AnswerEvent::done(QString("stop"), false));
    EXPECT_EQ(AnswerEvent::error(error), AnswerEvent::error(error));
    // A status of 0 is still a present status, so it must not equal an absent one.
    EXPECT_NE(AnswerEvent::error(error), AnswerEvent::error(AnswerError(Kind::network, 0, "Offline")));
    EXPECT_EQ(AnswerEvent::done(QString("length"), true).asDone()->finishReason, QString("length"));
    // Asking an event for a case it does not hold gives null, so callers test the pointer before
    // using it.
    EXPECT_EQ(AnswerEvent::token("x").asError(), nullptr);
}

} // namespace

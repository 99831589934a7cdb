#include "Config/BundledBackend.h"

#include <QJsonArray>
#include <QJsonValue>
#include <gtest/gtest.h>

namespace tessary {
namespace {

struct InfoCase {
    const char* name;
    QJsonObject info;
    std::optional<QString> expected;
};

class BundledBackendTest : public ::testing::TestWithParam<InfoCase> { };

TEST_P(BundledBackendTest, ReadsTheAddressText)
{
    EXPECT_EQ(BundledBackend::url(GetParam().info), GetParam().expected);
}

QJsonObject infoWith(const QJsonValue& value)
{
    return QJsonObject { { QStringLiteral("VLYBackendURL"), value } };
}

INSTANTIATE_TEST_SUITE_P(Cases, BundledBackendTest,
    ::testing::Values(
        InfoCase { "missing", QJsonObject { { QStringLiteral("Other"), QStringLiteral("https://x") } },
            std::nullopt },
        InfoCase { "number", infoWith(443), std::nullopt },
        InfoCase { "list", infoWith(QJsonArray { QStringLiteral("https://api.example.com") }), std::nullopt },
        InfoCase { "empty", infoWith(QString()), std::nullopt },
        InfoCase { "blanks", infoWith(QStringLiteral(" \t\n\r ")), std::nullopt },
        InfoCase { "unexpanded", infoWith(QStringLiteral("$(TESSARY_BACKEND_URL)")), std::nullopt },
        InfoCase { "unexpandedAfterBlanks", infoWith(QStringLiteral("  $(X)")), std::nullopt },
        InfoCase { "valid", infoWith(QStringLiteral("https://api.example.com")),
            QStringLiteral("https://api.example.com") },
        InfoCase { "trimmed", infoWith(QStringLiteral(" \n https://api.example.com/base/\t\r\n")),
            QStringLiteral("https://api.example.com/base/") },
        // Not parsed here: the caller's own parse rejects it.
        InfoCase { "notAnAddress", infoWith(QStringLiteral("  not a url ")), QStringLiteral("not a url") },
        // Only a leading "$(" marks an unexpanded reference.
        InfoCase { "dollarInside", infoWith(QStringLiteral("https://x.example/$(a)")),
            QStringLiteral("https://x.example/$(a)") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundledBackendMainInfoTest, TheBuildCarriesTheKey)
{
    const QJsonObject main = BundledBackend::mainInfo();
    ASSERT_TRUE(main.value(BundledBackend::infoPlistKey).isString());
    const QString raw = main.value(BundledBackend::infoPlistKey).toString();
    // A build without an address keeps the reference unexpanded, which reads as no address.
    if (raw == QStringLiteral("$(TESSARY_BACKEND_URL)"))
        EXPECT_EQ(BundledBackend::url(), std::nullopt);
    else
        EXPECT_EQ(BundledBackend::url(), raw.trimmed());
}

} // namespace
} // namespace tessary

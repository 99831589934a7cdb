#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tessary {

// One current problem. Its component is also its identity: a list holds at most one per component.
struct PipelineIssue {
    QString component;
    QString message;
    std::optional<QString> hint;
    bool isPermission = false;

    const QString& id() const { return component; }

    bool operator==(const PipelineIssue&) const = default;
};

// Replaces the first issue of the same component in place, else appends.
void reportIssue(QList<PipelineIssue>& issues, PipelineIssue issue);
// Removes every issue of the component; the others keep their order.
void clearIssue(QList<PipelineIssue>& issues, const QString& component);

} // namespace tessary

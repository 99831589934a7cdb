#include "InterviewPipeline/PipelineIssue.h"

#include <utility>

namespace tessary {

void reportIssue(QList<PipelineIssue>& issues, PipelineIssue issue)
{
    for (auto& existing : issues) {
        if (existing.component == issue.component) {
            existing = std::move(issue);
            return;
        }
    }
    issues.append(std::move(issue));
}

void clearIssue(QList<PipelineIssue>& issues, const QString& component)
{
    issues.removeIf([&component](const PipelineIssue& issue) { return issue.component == component; });
}

} // namespace tessary

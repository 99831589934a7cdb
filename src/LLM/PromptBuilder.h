#pragma once

#include "Core/AnswerRequest.h"
#include "LLM/Prompt.h"

namespace tessary {

// Turns an answer request into the prompt: always English, only the answer-language line names the
// language the model must answer in.
namespace PromptBuilder {

Prompt build(const AnswerRequest& request, bool supportsImages);

} // namespace PromptBuilder

} // namespace tessary
